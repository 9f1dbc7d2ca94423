// The pointer for a viewer that draws it itself: its position four times a
// second and after every pointer message on the unordered cursor channel,
// and its shape as a PNG on the control channel whenever it changes.
//
//   auto cursor = session::NewCursor(ctx);
//   cursor->enableCursorChannel();     // the viewer asked for the channel
//   cursor->startCursorUpdates();      // the channel opened after acceptance
//   cursor->sendCursorUpdate(seq);     // after a pointer message
#pragma once

#include <memory>
#include <optional>

#include "internal/desktop/desktop.h"
#include "internal/session/media_parts.h"

namespace session {

std::unique_ptr<CursorHandler> NewCursor(HandlerContext ctx);

// The "cursor.shape" message for a shape at the screen's scale, or nothing
// when the shape is too large, short of pixels or its PNG too long for the
// message to fit one data-channel message (a little under 192 KiB).
std::optional<base::Json> CursorPayload(const desktop::Cursor& c, int scale);

}  // namespace session
