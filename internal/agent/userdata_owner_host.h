// What the owner helper needs of the owner's session, and ownerSession, the
// product's implementation over the Windows desktop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/desktop/desktop.h"
#include "internal/platform/wts/wts.h"

namespace agent {

// Called from the serving threads and the availability watchers at once.
class OwnerHost {
 public:
  virtual ~OwnerHost() = default;
  // The owner's desktop is the active, unlocked, default one.
  virtual bool Available() = 0;
  virtual std::optional<std::string> Clipboard() = 0;
  // Typed content, else the text as "text/plain"; nullopt when neither.
  virtual std::optional<desktop::ClipboardItem> ClipboardData() = 0;
  virtual uint64_t ClipboardSerial() = 0;
  virtual base::Error SetClipboard(std::string_view text) = 0;
  virtual base::Error SetClipboardData(std::string_view mime, std::span<const uint8_t> data) = 0;
};

struct OwnerSessionOptions {
  // Where the active console session is read; null: the machine's.
  platform::wts::Sessions* sessions = nullptr;
  // Whether a session reads unlocked; empty: td_session_unlocked.
  std::function<bool(uint32_t session)> unlocked;
  // Opens the desktop whose clipboard is served; empty: desktop::Open("").
  std::function<base::Result<std::unique_ptr<desktop::Desktop>>()> open;
};

// Available while the process's session is the active console session and
// unlocked. The clipboard goes through one Windows desktop, opened on first
// use and kept for the helper's life.
std::shared_ptr<OwnerHost> NewOwnerSession(OwnerSessionOptions options = {});

}  // namespace agent
