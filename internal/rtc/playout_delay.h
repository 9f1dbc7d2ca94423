// Playout delay limits (the "playout-delay" RTP header extension that
// libwebrtc's receivers read): the sender tells the receiver the least and
// the most it should hold frames before showing them, in 10-ms units, 12 bits
// each. A receiver told a least of 0 and a small most shows each frame as soon
// as its jitter buffer lets it go, instead of smoothing frames towards the
// render times it would otherwise choose (tens of milliseconds for a screen).
// Receivers keep the last limits they read, so only the first packet of each
// frame carries them; padding never does.
//
//   RETURN_IF_ERROR(rtc::ConfigurePlayoutDelay(engine, registry, {0ms, 100ms}));
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "internal/rtc/interceptor.h"
#include "internal/rtc/media_engine.h"

namespace rtc {

inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

struct PlayoutDelay {
  std::chrono::milliseconds min{0};
  std::chrono::milliseconds max{0};
};

// The extension's three bytes: min then max in 10-ms units, 12 bits each,
// rounded down and held within 0 to 40950 ms.
std::array<uint8_t, 3> EncodePlayoutDelay(PlayoutDelay delay);

// Registers the extension for video and adds the interceptor that writes it
// into the first packet of each frame of a video stream that negotiated it.
base::Error ConfigurePlayoutDelay(MediaEngine& engine, InterceptorRegistry& registry, PlayoutDelay delay);

}  // namespace rtc
