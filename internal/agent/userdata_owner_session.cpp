#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "internal/agent/userdata_owner_host.h"
#include "internal/desktop/windows.h"
#include "internal/platform/td/td.h"

namespace agent {

namespace {

class ownerSession final : public OwnerHost {
 public:
  explicit ownerSession(OwnerSessionOptions o) : o_(std::move(o)) {}

  ~ownerSession() override {
    if (desktop_) desktop_->Close();
  }

  // The owner's session must be the one at the console: a session in the
  // background (another user switched to theirs) is not the owner's to
  // give away.
  bool Available() override {
    platform::wts::Sessions& wts = o_.sessions ? *o_.sessions : platform::wts::Default();
    auto mine = wts.ProcessSessionId(::getpid());
    if (!mine.ok() || *mine == 0 || *mine == platform::wts::kNoSession) return false;
    if (wts.ActiveConsoleSessionId() != *mine) return false;
    return o_.unlocked ? o_.unlocked(*mine) : td_session_unlocked(*mine) == 1;
  }

  std::optional<std::string> Clipboard() override {
    std::lock_guard lock(mu_);
    desktop::Desktop* d = desktop();
    if (!d) return std::nullopt;
    return d->Clipboard(std::chrono::seconds(1));
  }

  std::optional<desktop::ClipboardItem> ClipboardData() override {
    std::lock_guard lock(mu_);
    desktop::Desktop* d = desktop();
    if (!d) return std::nullopt;
    std::optional<desktop::ClipboardItem> item;
    if (auto* typed = dynamic_cast<desktop::TypedClipboard*>(d)) item = typed->ClipboardData();
    if (!item) {
      if (auto text = d->Clipboard(std::chrono::seconds(1))) {
        item = desktop::ClipboardItem{"text/plain", std::vector<uint8_t>(text->begin(), text->end())};
      }
    }
    return item;
  }

  uint64_t ClipboardSerial() override {
    std::lock_guard lock(mu_);
    desktop::Desktop* d = desktop();
    return d ? d->ClipboardSerial() : 0;
  }

  base::Error SetClipboard(std::string_view text) override {
    std::lock_guard lock(mu_);
    desktop::Desktop* d = desktop();
    if (!d) return openErr_;
    return d->SetClipboard(text);
  }

  base::Error SetClipboardData(std::string_view mime, std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    desktop::Desktop* d = desktop();
    if (!d) return openErr_;
    if (auto* typed = dynamic_cast<desktop::TypedClipboard*>(d)) return typed->SetClipboardData(mime, data);
    return desktop::ErrClipboardFormatUnavailable;
  }

 private:
  // One desktop for the helper's whole life: opening one sets up screen
  // capture and a clipboard thread, far too much for each of the broker's
  // twice-a-second polls. It also keeps what was set on X, which holds no
  // clipboard data itself: the desktop that set it serves it to whoever
  // asks. Needs mu_.
  desktop::Desktop* desktop() {
    if (desktop_) return desktop_.get();
    auto d = o_.open ? o_.open() : desktop::Open("");
    if (!d.ok()) {
      openErr_ = d.error();
      return nullptr;
    }
    desktop_ = std::move(*d);
    return desktop_.get();
  }

  const OwnerSessionOptions o_;
  std::mutex mu_;
  std::unique_ptr<desktop::Desktop> desktop_;  // guarded by mu_
  base::Error openErr_;                        // guarded by mu_
};

}  // namespace

std::shared_ptr<OwnerHost> NewOwnerSession(OwnerSessionOptions options) {
  return std::make_shared<ownerSession>(std::move(options));
}

}  // namespace agent
