#include <chrono>
#include <memory>
#include <mutex>

#include "internal/desktop/windows.h"
#include "internal/agent/userdata_owner_host.h"
#include "internal/platform/session/session.h"
#include "internal/platform/td/td.h"

namespace agent {

namespace {

class ownerSession final : public OwnerHost {
 public:
  bool Available() override {
    auto id = platform::session::Default().ProcessSessionId();
    if (!id.ok() || *id == 0) return false;
    return td_session_unlocked(*id) == 1;
  }

  std::optional<std::string> Clipboard() override {
    auto d = desktop::Open("");
    if (!d.ok()) return std::nullopt;
    auto text = (*d)->Clipboard(std::chrono::seconds(1));
    (*d)->Close();
    return text;
  }

  std::optional<desktop::ClipboardItem> ClipboardData() override {
    auto d = desktop::Open("");
    if (!d.ok()) return std::nullopt;
    std::optional<desktop::ClipboardItem> item;
    if (auto* typed = dynamic_cast<desktop::TypedClipboard*>(d->get())) item = typed->ClipboardData();
    if (!item) {
      if (auto text = (*d)->Clipboard(std::chrono::seconds(1))) {
        item = desktop::ClipboardItem{"text/plain", std::vector<uint8_t>(text->begin(), text->end())};
      }
    }
    (*d)->Close();
    return item;
  }

  uint64_t ClipboardSerial() override {
    auto d = desktop::Open("");
    if (!d.ok()) return 0;
    uint64_t serial = (*d)->ClipboardSerial();
    (*d)->Close();
    return serial;
  }

  base::Error SetClipboard(std::string_view text) override {
    ASSIGN_OR_RETURN(auto d, desktop::Open(""));
    base::Error err = d->SetClipboard(text);
    keepSetter(std::move(d), !err);
    return err;
  }

  base::Error SetClipboardData(std::string_view mime, std::span<const uint8_t> data) override {
    ASSIGN_OR_RETURN(auto d, desktop::Open(""));
    base::Error err = desktop::ErrClipboardFormatUnavailable;
    if (auto* typed = dynamic_cast<desktop::TypedClipboard*>(d.get())) err = typed->SetClipboardData(mime, data);
    keepSetter(std::move(d), !err);
    return err;
  }

  ~ownerSession() override {
    if (setter_) setter_->Close();
  }

 private:
  // X keeps no clipboard data: the desktop that set it serves it to whoever
  // asks, until another client takes the clipboard. So the one of the last
  // successful set stays open until the next one (Windows keeps what was
  // set after its setter closed).
  void keepSetter(std::unique_ptr<desktop::Desktop> d, bool set) {
    std::unique_ptr<desktop::Desktop> old;
    {
      std::lock_guard lock(mu_);
      if (set) {
        old = std::move(setter_);
        setter_ = std::move(d);
      }
    }
    if (old) old->Close();
    if (d) d->Close();
  }

  std::mutex mu_;
  std::unique_ptr<desktop::Desktop> setter_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<OwnerHost> NewOwnerSession() { return std::make_shared<ownerSession>(); }

}  // namespace agent
