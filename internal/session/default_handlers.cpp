/*
 * Sets the factories that build the session's real handlers, replacing what the given parts held
 * for them. Four just pass the context on; the clipboard one first derives extra dependencies from
 * it.
 */
#include "internal/session/clipboard.h"
#include "internal/session/cursor.h"
#include "internal/session/display.h"
#include "internal/session/media_parts.h"
#include "internal/session/quality.h"
#include "internal/session/status_reports.h"

namespace session {

void addDefaultHandlers(MediaParts& parts) {
  parts.newQuality = [](HandlerContext ctx) { return NewQuality(std::move(ctx)); };
  parts.newDisplay = [](HandlerContext ctx) { return NewDisplay(std::move(ctx)); };
  parts.newStatus = [](HandlerContext ctx) { return NewStatus(std::move(ctx)); };
  parts.newCursor = [](HandlerContext ctx) { return NewCursor(std::move(ctx)); };
  parts.newClipboard = [](HandlerContext ctx) {
    // These are copied out of ctx before it is moved into the handler at the end.
    ClipboardDeps deps;
    // A closed control channel holds nothing back: the send itself fails.
    deps.controlBuffered = [f = ctx.controlBuffered]() -> uint64_t { return f ? f().value_or(0) : 0; };
    deps.work = ctx.work;
    deps.refreshCapabilities = ctx.refreshCapabilities;
    // The lambda keeps the pointer and reads the flags at each call, so a later restriction or
    // stop takes effect at once.
    SessionState* state = ctx.state;
    deps.clipboardAllowed = [state] {
      return !state->stopped && !state->caps.Restricted && !state->caps.ClipboardUnavailable;
    };
    return NewClipboard(std::move(ctx), std::move(deps));
  };
}

}  // namespace session
