// The session's screen video track. The stack binds it to the negotiated
// video sender; the pipeline then hands it access units, which it cuts into
// RTP packets of the bound codec, stamps with a 90 kHz timestamp from the
// capture time and writes through the stack's writer. The probes send
// padding-only packets through it once media went out on the binding.
//
//   auto track = std::make_shared<videoTrack>(clock);
//   track->preferPayloadType(answerPT);        // before the answer is applied
//   pc->AddTransceiverFromTrack(track, rtc::RtpTransceiverDirection::kSendonly);
//   base::Error err = track->WriteFrame(accessUnit, capturedAt);
//
// One lock serialises everything, and the writer runs under it, so nothing
// may call the track while holding a lock that the writer takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/rtc/packetizer.h"
#include "internal/rtc/track.h"
#include "internal/session/media_parts.h"

namespace session {

// "video track is not bound": nothing to write to, or (for padding) no media
// sent on this binding yet.
extern const base::Error ErrVideoTrackNotBound;
// "encoded video frame contains no RTP payload".
extern const base::Error ErrNoRtpPayload;

// Where the pipeline hands encoded access units: the video track, or a
// fake in tests.
class videoFrameWriter {
 public:
  virtual ~videoFrameWriter() = default;
  virtual base::Error WriteFrame(std::span<const uint8_t> accessUnit,
                                 base::SteadyTime capturedAt) = 0;
};

class videoTrack : public VideoTrack, public videoFrameWriter {
 public:
  // `clock` stamps bindings; capture times given to WriteFrame must come
  // from the same clock.
  explicit videoTrack(base::Clock& clock);
  // Replaces the clock that stamps the next bindings (the pipeline's, which
  // stamps the capture times).
  void useClock(base::Clock& clock);

  // Skips red/rtx/ulpfec/flexfec-03, takes the first remaining codec or a
  // later one whose payload type is the preferred one. Fails with
  // rtc::ErrUnsupportedCodec when that codec is not H.264, VP8 or VP9.
  base::Result<rtc::RtpCodecParameters> Bind(const rtc::TrackLocalContext& ctx) override;
  base::Error Unbind(const rtc::TrackLocalContext& ctx) override;
  std::string ID() const override { return "screen0"; }
  std::string RID() const override { return ""; }
  std::string StreamID() const override { return "tavilo"; }
  rtc::MediaKind Kind() const override { return rtc::MediaKind::kVideo; }

  // A payload type outside 0..127 prefers none.
  void preferPayloadType(int payloadType) override;
  // Called after every successful bind, on the binding thread, outside the lock.
  void setOnBind(std::function<void(const rtc::RtpCodecParameters&)> onBind);

  // Every packet of the access unit carries the timestamp of `capturedAt`
  // (a time before the binding counts as the binding's start). Stops at the
  // first write error and gives it unchanged.
  base::Error WriteFrame(std::span<const uint8_t> accessUnit, base::SteadyTime capturedAt) override;
  // n padding-only packets at the last media timestamp; refused until media
  // went out on this binding.
  base::Error WritePadding(int n) override;
  bool hasMedia() override;

 private:
  std::mutex mu_;
  base::Clock* clock_;                                    // guarded by mu_
  int preferred_ = -1;                                    // guarded by mu_
  rtc::RtpCodecParameters codec_;                         // guarded by mu_
  bool bound_ = false;                                    // guarded by mu_
  std::shared_ptr<rtc::TrackLocalWriter> writer_;         // guarded by mu_
  std::optional<rtc::Packetizer> packetizer_;             // guarded by mu_
  base::SteadyTime started_{};                            // guarded by mu_
  uint32_t lastTimestamp_ = 0;                            // guarded by mu_
  bool sentMedia_ = false;                                // guarded by mu_
  std::function<void(const rtc::RtpCodecParameters&)> onBind_;  // guarded by mu_
};

// The RTP timestamp of a picture captured `elapsed` after the binding began:
// 90 kHz ticks, truncated, modulo 2^32; 0 for a negative `elapsed`.
uint32_t rtpTimestamp(std::chrono::nanoseconds elapsed);

}  // namespace session
