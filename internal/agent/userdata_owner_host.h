// What the owner helper needs of the owner's session, and ownerSession, the
// product's stateless implementation over the Windows desktop.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/desktop/desktop.h"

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

// Each clipboard operation opens the Windows desktop, makes its one call and
// closes it again.
std::shared_ptr<OwnerHost> NewOwnerSession();

}  // namespace agent
