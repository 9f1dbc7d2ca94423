// Codecs and RTP header extensions a peer connection offers, per kind.
//
//   auto engine = std::make_shared<rtc::MediaEngine>();
//   RETURN_IF_ERROR(engine->RegisterCodec({{"audio/opus", 48000, 2, "minptime=10"}, 111}, rtc::MediaKind::kAudio));
//   RETURN_IF_ERROR(engine->RegisterHeaderExtension(rtc::kTransportCcUri, rtc::MediaKind::kVideo));
//   RETURN_IF_ERROR(rtc::RegisterDefaultInterceptors(*engine, registry));
//
// Header extensions get ids 1-14 in registration order, one id per URI
// whatever the kind, as BUNDLE requires.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/rtc/interceptor.h"
#include "internal/rtc/track.h"

namespace rtc {

inline constexpr const char* kSdesMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr const char* kSdesRidUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr const char* kSdesRepairedRidUri = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

class MediaEngine {
 public:
  // Payload types are unique across kinds.
  base::Error RegisterCodec(const RtpCodecParameters& codec, MediaKind kind);
  base::Error RegisterHeaderExtension(const std::string& uri, MediaKind kind);
  std::vector<RtpCodecParameters> Codecs(MediaKind kind) const;
  std::vector<RtpHeaderExtensionParameter> HeaderExtensions(MediaKind kind) const;

 private:
  struct Ext {
    RtpHeaderExtensionParameter param;
    bool audio = false, video = false;
  };
  mutable std::mutex mu_;
  std::vector<std::pair<MediaKind, RtpCodecParameters>> codecs_;  // guarded by mu_
  std::vector<Ext> exts_;                                         // guarded by mu_
};

// The transport-wide sequence-number extension for video and audio, and the
// interceptor that writes it.
base::Error ConfigureTwccSender(MediaEngine& engine, InterceptorRegistry& registry);
// The simulcast header extensions (mid, rid, repaired rid) for video.
base::Error ConfigureSimulcastExtensions(MediaEngine& engine);
// In this order: NACK generator and responder, receiver and sender reports,
// the simulcast extensions, statistics, transport-wide feedback.
base::Error RegisterDefaultInterceptors(MediaEngine& engine, InterceptorRegistry& registry);

}  // namespace rtc
