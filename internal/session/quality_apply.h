// How a quality decision reaches the media pipeline: the target size for a
// screen and viewer, the profile limited by the negotiated codec's level,
// the one settings update that carries codec, size, frame rate and bitrate
// together, and the "quality.status" message that reports it.
//
//   qualityResult q = resolveQuality({.mode = "auto", .autoState = "text", .reason = "",
//                                     .screen = screen, .viewport = &viewport, .codec = &codec});
//   pipe.update([&](MediaSettings& s) { applyQualityTo(s, q, &codec); });
//   sendJSON(qualityStatus("auto", q, &codec));
//
// Pure functions of their arguments; the session calls them on the loop.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/desktop/desktop.h"
#include "internal/session/media_parts.h"
#include "internal/session/policy.h"

namespace session {

// The largest picture for the screen: the viewer's surface (or, while the
// screen is resized to match the viewer, its CSS size times its pixel
// ratio) within 1280 x 720 for the safe profile, else 3840 x 2400; 1920 x
// 1080 while the screen has no size.
StreamDimensions targetDimensions(const desktop::Screen& screen, const ViewerSurface& viewport,
                                  bool safe);

struct qualityInput {
  std::string_view mode;
  std::string_view autoState;
  std::string_view reason;
  desktop::Screen screen;
  const ViewerSurface* viewport = nullptr;
  const Codec* codec = nullptr;  // null before negotiation
};

struct qualityResult {
  QualityProfile profile;  // its reason is the one reported
  Format format;           // target size, frame rate, bitrate and constraint
  StreamDimensions fitted; // the picture size the pipeline will encode
};

// The profile of the mode and state, its target, limited by the codec's level.
qualityResult resolveQuality(const qualityInput& in);
// Codec, target size, frame rate and bitrate in one settings edit.
void applyQualityTo(MediaSettings& s, const qualityResult& q, const Codec* codec);
// {"type": "quality.status", "mode", "state", "reason", "width", "height",
// "fps", "bitrate", "constraint", "encoderCodec", "encoderProfileLevel"}.
base::Json qualityStatus(std::string_view mode, const qualityResult& q, const Codec* codec);
// The status while the viewer is hidden: state "paused", reason "viewer
// hidden", sizes and rates 0.
base::Json hiddenQualityStatus(std::string_view mode, std::string_view constraint,
                               const Codec* codec);
// The pipeline's side of a visibility change: paused while hidden, and a
// keyframe when the viewer comes back.
void applyVisibility(Pipeline& pipe, bool visible);

}  // namespace session
