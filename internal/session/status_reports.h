// The reports that describe the session to the viewer: "capture.status"
// (the captured display, the display list and the matched mode),
// "measurement.status" (stage timings, encoder and bytes sent, throttled),
// "audio.status", and the 500 ms status tick that refreshes capabilities and
// the display inventory, sends "input-status" and checks the clipboard.
//
//   auto status = session::NewStatus(ctx);
//   status->startStatusUpdates();   // at acceptance, once
//   status->sendMeasurement();      // "measurement.request"
//
// Runs on the agent loop; only the statistics read runs on a worker.
#pragma once

#include <memory>

#include "internal/session/media_parts.h"

namespace session {

std::unique_ptr<StatusReporter> NewStatus(HandlerContext ctx);

}  // namespace session
