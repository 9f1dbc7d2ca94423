// The session's policy functions: pure operations that turn what the browser
// and the agent server send into limits the session acts on: the viewer's
// surface and the matched display size, the picture size for a viewer, the
// limits of the negotiated codec, the quality profile of each mode and
// the TURN servers that may be used. Safe from any thread.
//
//   ViewerSurface s = ParseSurface(msg["surface"]);
//   auto [w, h] = s.CaptureDimensions(1920, 1080, 3840, 2400, 1);
//   Format f = ResolveFormat(w, h, 30, 18'000'000, &negotiated);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"

namespace session {

// A video codec as offered to the browser and as its answer selects it.
struct Codec {
  std::string Name;  // "H264", "VP9", "VP8"
  std::map<std::string, std::string> Parameters;

  // "profile-level-id", or "" when there is none.
  std::string ProfileLevelID() const;
  // H.264 High 4:4:4 Predictive: the profile-level-id begins with "f4".
  bool FullChroma() const;
};

struct StreamDimensions {
  int64_t Width = 0;
  int64_t Height = 0;
};

struct ViewerSurface {
  int64_t Width = 2560;
  int64_t Height = 1600;
  std::string Fit = "Fit";      // "Fit", "Fill" or "100%"
  std::string Display = "mac";  // "matched" or "mac"
  int64_t CSSWidth = 0;         // 0: not reported
  int64_t CSSHeight = 0;
  double DevicePixelRatio = 1;

  struct MatchedSize {
    int64_t width = 0, height = 0;
    bool ok = false;
  };
  // The display size in the "matched" mode; not ok without a CSS size.
  MatchedSize Matched() const;
  // The picture size a screen of the source size is scaled into.
  StreamDimensions CaptureDimensions(int64_t sourceWidth, int64_t sourceHeight, int64_t maxWidth,
                                     int64_t maxHeight, double scale) const;
};

// From the raw "surface" value; anything but an object gives the defaults.
ViewerSurface ParseSurface(const base::Json& value);
// A peer's surface member as it may be kept: the value itself when it is a
// plain value of modest size, else null (which ParseSurface reads as wrong,
// the same as the value would have been).
base::Json SurfaceValue(const base::Json& value);
// The members of a raw "surface" that ParseSurface reads, each through
// SurfaceValue: a copy of a peer's surface that is safe to keep.
base::Json SurfaceFields(const base::Json& surface);
// A finite number of at least 2: min(maximum, value) truncated; else the default.
int64_t Dimension(const base::Json* value, int64_t def, int64_t maximum);
// A finite number of at least 1: rounded half away from zero, capped; else 0.
int64_t optionalDimension(const base::Json* value, int64_t maximum);

// One row of the H.264 level limits (Table A-1); level 9 is level 1b.
struct H264Level {
  int64_t Level = 0;
  int64_t MaxFS = 0;    // macroblocks a frame
  int64_t MaxMBPS = 0;  // macroblocks a second

  // Highest bitrate in bits per second; High ("64...") gets the 1.25 factor.
  int64_t MaximumBitrate(std::string_view profileLevelID) const;
  // The largest even size of the same shape, not above the given one, that
  // the level allows.
  StreamDimensions Fit(int64_t width, int64_t height) const;
  bool allows(int64_t width, int64_t height) const;
};

// "" stands for "42e01f". Exactly six hexadecimal digits, lower case.
std::optional<H264Level> ParseH264Level(std::string_view profileLevelID);

// The picture, in pixels, factories without a hardware H.264 encoder
// advertise as the most a software encoder is meant for (1920x1080).
constexpr int64_t kSoftwareMaxPixels = 2'073'600;

struct Format {
  int64_t width = 0, height = 0, framerate = 0, bitrate = 0;
  std::string constraint;  // "" or "receiver-codec-limit"
};
// The format limited by the negotiated H.264 level; VP8, VP9, High 4:4:4
// and a null codec pass unchanged.
Format ResolveFormat(int64_t width, int64_t height, int64_t framerate, int64_t bitrate,
                     const Codec* codec);

struct QualityProfile {
  std::string state;
  std::string reason;
  int64_t bitrate = 0;
  int64_t framerate = 0;
  bool safe = false;  // the caller limits capture to 1280x720
};
QualityProfile Profile(std::string_view mode, std::string_view autoState, std::string_view reason);

// One TURN server the session may use.
struct IceServer {
  std::vector<std::string> URLs;  // approved, best first, as the server sent them
  std::string Username;
  std::string Credential;
};

struct ApprovedTurnURL {
  std::string url;  // lower case
  int priority = 0; // lower is better
};
// The three approved URLs for a TURN host.
std::vector<ApprovedTurnURL> ApprovedTurnURLsFor(std::string_view host);
// The approved URLs of the public TURN service this build uses.
const std::vector<ApprovedTurnURL>& approvedTurnURLs();

// The servers of the raw "iceServers" value that may be used, ordered by the
// priority of their best URL (stable). Unapproved URLs and servers without
// credentials are dropped silently.
std::vector<IceServer> ParseIceServers(const base::Json& value);
std::vector<IceServer> ParseIceServers(const base::Json& value,
                                       const std::vector<ApprovedTurnURL>& approved);
// Stable insertion sort of approved URLs by priority.
void sortByPriority(std::vector<std::string>& urls, const std::vector<ApprovedTurnURL>& approved);

// Start-up values: TAVILO_DEBUG_MEDIA non-empty at start, and the start time.
bool debugMedia();
base::SteadyTime processStart();
// With debugMedia, logs "media: WHAT at MS ms" with `at` in milliseconds of
// the wall clock, so a viewer on the same machine can line up a session's
// start-up moments with its own.
void logStage(const std::string& what, base::WallTime at);

}  // namespace session
