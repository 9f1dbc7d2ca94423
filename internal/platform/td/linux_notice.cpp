// The connection notice's window over X11.
#include "internal/platform/td/notice_window.h"
#include "internal/platform/td/td.h"

namespace td {

std::unique_ptr<NoticeWindow> OpenNoticeWindow(uint32_t* error) {
  *error = TD_ERROR_NOT_SUPPORTED;
  return nullptr;
}

}  // namespace td
