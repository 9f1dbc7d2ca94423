/*
 * Computes the picture size, rates and codec for a quality decision and writes them to the
 * pipeline settings or to a status message. resolveQuality runs the chain: profile, target size,
 * codec limit, then the size fitted to the screen. Its result feeds both applyQualityTo and
 * qualityStatus, so what is set and what is reported come from the same decision.
 */
#include "internal/session/quality_apply.h"

#include <cmath>

#include "internal/session/picture.h"

namespace session {

StreamDimensions targetDimensions(const desktop::Screen& screen, const ViewerSurface& viewport,
                                  bool safe) {
  // One missing side is enough: 0 x 1080 also gives 1920 x 1080, so the fitting below never sees
  // an empty screen.
  if (screen.Width <= 0 || screen.Height <= 0) return {1920, 1080};
  const int64_t limitW = safe ? 1280 : 3840;
  const int64_t limitH = safe ? 720 : 2400;
  ViewerSurface surface = viewport;
  // Both CSS sides are needed, else the stored surface is used. At ratio 1.5, 800 x 500 becomes
  // 1200 x 750, and the fit is forced to "Fit" whatever the viewer had chosen.
  if (screen.Resized && viewport.CSSWidth > 0 && viewport.CSSHeight > 0) {
    surface = ViewerSurface{};
    surface.Width = int64_t(std::floor(double(viewport.CSSWidth) * viewport.DevicePixelRatio));
    surface.Height = int64_t(std::floor(double(viewport.CSSHeight) * viewport.DevicePixelRatio));
    surface.Fit = "Fit";
  }
  return surface.CaptureDimensions(screen.Width, screen.Height, limitW, limitH, 1);
}

qualityResult resolveQuality(const qualityInput& in) {
  qualityResult q;
  // The profile comes first because its safe flag picks the size limits and its rates go into the
  // format.
  q.profile = Profile(in.mode, in.autoState, in.reason);
  static const ViewerSurface kDefaultSurface;
  const StreamDimensions target =
      targetDimensions(in.screen, in.viewport ? *in.viewport : kDefaultSurface, q.profile.safe);
  q.format = ResolveFormat(target.Width, target.Height, q.profile.framerate, q.profile.bitrate,
                           in.codec);
  // The limit replaces the profile's own reason, so the viewer learns why the picture is smaller
  // than the mode suggests.
  if (q.format.constraint == "receiver-codec-limit") {
    q.profile.reason = "Limited by this browser's video support";
  }
  // Fitted to the format's size, not the target, since the codec may have lowered it.
  q.fitted = fitWithin(in.screen.Width, in.screen.Height, {q.format.width, q.format.height});
  return q;
}

// Touches only these four settings; paused and connected keep their values, so a quality change
// cannot resume a hidden viewer.
void applyQualityTo(MediaSettings& s, const qualityResult& q, const Codec* codec) {
  if (codec) {
    s.codec = *codec;
  } else {
    // Clears a codec left by an earlier edit.
    s.codec.reset();
  }
  s.target = {q.format.width, q.format.height};
  s.framerate = q.format.framerate;
  s.bitrate = q.format.bitrate;
}

namespace {

base::Json status(std::string_view mode, std::string_view state, std::string_view reason,
                  StreamDimensions size, int64_t fps, int64_t bitrate,
                  std::string_view constraint, const Codec* codec) {
  // Stays empty without a codec or without a level in it; both are reported as "unknown".
  std::string level = codec ? codec->ProfileLevelID() : "";
  return base::Json{{"type", "quality.status"},
                    {"mode", mode},
                    {"state", state},
                    {"reason", reason},
                    {"width", size.Width},
                    {"height", size.Height},
                    {"fps", fps},
                    {"bitrate", bitrate},
                    {"constraint", constraint.empty() ? "none" : constraint},
                    {"encoderCodec", codec ? codec->Name : "unknown"},
                    {"encoderProfileLevel", level.empty() ? "unknown" : level}};
}

}  // namespace

// Reports the fitted size, which can be smaller than the target written to the pipeline.
base::Json qualityStatus(std::string_view mode, const qualityResult& q, const Codec* codec) {
  return status(mode, q.profile.state, q.profile.reason, q.fitted, q.format.framerate,
                q.format.bitrate, q.format.constraint, codec);
}

base::Json hiddenQualityStatus(std::string_view mode, std::string_view constraint,
                               const Codec* codec) {
  return status(mode, "paused", "viewer hidden", {0, 0}, 0, 0, constraint, codec);
}

void applyVisibility(Pipeline& pipe, bool visible) {
  pipe.update([&](MediaSettings& s) { s.paused = !visible; });
  // A returning viewer needs a picture that decodes without earlier frames. It is requested after
  // the pause is lifted.
  if (visible) pipe.requestKeyframe();
}

}  // namespace session
