// Local tracks: media of the program's own that the stack binds to a sender.
//
// After the answer is applied the stack calls Bind with the negotiated codecs
// (in the answer's order), the stream's SSRC and a writer; the track picks a
// codec, keeps the writer and writes RTP through it until Unbind. The stack
// never calls Bind or Unbind while holding a lock that the writer takes, so a
// track may write under its own lock.
//
//   class ScreenTrack : public rtc::TrackLocal {
//     base::Result<rtc::RtpCodecParameters> Bind(const rtc::TrackLocalContext& ctx) override;
//     ...
//   };
//   pc->AddTransceiverFromTrack(track, rtc::RtpTransceiverDirection::kSendonly);
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/rtc/rtp.h"

namespace rtc {

enum class MediaKind { kAudio, kVideo };
const char* MediaKindName(MediaKind k);  // "audio", "video"

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "pli", "fir" or empty
};

struct RtpCodecCapability {
  std::string mimeType;  // "video/VP8", "audio/opus"
  uint32_t clockRate = 0;
  uint16_t channels = 0;
  std::string sdpFmtpLine;
  std::vector<RtcpFeedback> rtcpFeedback;
};

struct RtpCodecParameters {
  RtpCodecCapability capability;
  uint8_t payloadType = 0;
};

struct RtpHeaderExtensionParameter {
  std::string uri;
  int id = 0;
};

// Where a bound track writes. Safe to call from any thread; the error is the
// send path's (a full pacer queue, a closed connection).
class TrackLocalWriter {
 public:
  virtual ~TrackLocalWriter() = default;
  virtual base::Error WriteRTP(const RtpHeader& header, std::span<const uint8_t> payload) = 0;
};

struct TrackLocalContext {
  std::string id;  // the binding's id, the same at Bind and Unbind
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpHeaderExtensionParameter> headerExtensions;
  uint32_t ssrc = 0;
  std::shared_ptr<TrackLocalWriter> writer;
};

// Given back by Bind when no negotiated codec suits the track.
extern const base::Error ErrUnsupportedCodec;

class TrackLocal {
 public:
  virtual ~TrackLocal() = default;
  virtual base::Result<RtpCodecParameters> Bind(const TrackLocalContext& ctx) = 0;
  virtual base::Error Unbind(const TrackLocalContext& ctx) = 0;
  virtual std::string ID() const = 0;
  virtual std::string RID() const = 0;
  virtual std::string StreamID() const = 0;
  virtual MediaKind Kind() const = 0;
};

// True when the MIME types are equal ignoring case ("video/h264" is "video/H264").
bool MimeTypeEqual(std::string_view a, std::string_view b);

}  // namespace rtc
