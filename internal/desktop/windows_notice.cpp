// The connection notice as the console host uses it: one to one over the
// native layer's notice window.
#include "internal/desktop/windows_internal.h"

namespace desktop {

base::Error ShowRemoteNotice() {
  uint32_t code = static_cast<uint32_t>(td_notice_show());
  return code == 0 ? base::Error() : windowsError(code);
}

void HideRemoteNotice() { td_notice_hide(); }

bool RemoteNoticeAllowsSharing() { return td_notice_visible() != 0; }

bool RemoteNoticeSeen() { return td_notice_seen() != 0; }

bool SetRemoteNoticeOwnerControl(bool ownerControl, bool keepVisible) {
  return td_notice_owner_control(ownerControl ? 1 : 0, keepVisible ? 1 : 0) != 0;
}

}  // namespace desktop
