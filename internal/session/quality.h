// The quality mode the viewer picked, the automatic motion / text / idle
// state of the mode "auto", and the viewer's visibility, turned into one
// pipeline settings edit and a "quality.status" each time they change.
//
//   auto quality = session::NewQuality(ctx);
//   quality->handleQuality(msg);          // "quality" and "quality.set"
//   quality->noteMotion("scroll");        // motion for 2 s, then text, then idle
//   quality->captureActivity(0.4);        // the pipeline's changed share
//
// Runs on the agent loop; its demotion timer goes through ctx.after.
#pragma once

#include <memory>

#include "internal/session/media_parts.h"

namespace session {

std::unique_ptr<QualityHandler> NewQuality(HandlerContext ctx);

}  // namespace session
