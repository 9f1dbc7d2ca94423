// Which display of the computer the viewer sees, and the "matched" desktop
// whose size follows the viewer's window: resizes and restores announced by
// "display.changing" and, once the picture has settled, "display.ready".
//
//   auto display = session::NewDisplay(ctx);
//   display->handleSelect(msg);           // "display.select" {"id": 2}
//   display->scheduleDisplayReconcile();  // after a quality request
//
// Runs on the agent loop; its debounce and settle timers go through ctx.after.
#pragma once

#include <memory>

#include "internal/session/media_parts.h"

namespace session {

std::unique_ptr<DisplayHandler> NewDisplay(HandlerContext ctx);

}  // namespace session
