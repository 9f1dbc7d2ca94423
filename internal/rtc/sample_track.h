// A local track fed whole samples (an Opus packet, an encoded video frame),
// packetised with the payload format of the codec it was made for.
//
//   auto audio = std::make_shared<rtc::SampleTrack>(
//       rtc::RtpCodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1"},
//       "audio0", "tavilo");
//   RETURN_IF_ERROR(audio->WriteSample({packet, 20ms, droppedBefore}));
//
// A write while unbound is dropped without an error: before the answer and
// after close there is nowhere to send, which is not a failure of the source.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "internal/rtc/packetizer.h"
#include "internal/rtc/track.h"

namespace rtc {

struct Sample {
  std::span<const uint8_t> data;
  std::chrono::nanoseconds duration{0};
  // Packets lost before this one: each advances the timestamp by `duration`
  // while the sequence numbers stay contiguous.
  uint16_t prevDroppedPackets = 0;
};

class SampleTrack : public TrackLocal {
 public:
  SampleTrack(RtpCodecCapability codec, std::string id, std::string streamId);

  base::Error WriteSample(const Sample& sample);

  base::Result<RtpCodecParameters> Bind(const TrackLocalContext& ctx) override;
  base::Error Unbind(const TrackLocalContext& ctx) override;
  std::string ID() const override { return id_; }
  std::string RID() const override { return ""; }
  std::string StreamID() const override { return streamId_; }
  MediaKind Kind() const override { return kind_; }
  const RtpCodecCapability& Codec() const { return codec_; }

 private:
  const RtpCodecCapability codec_;
  const std::string id_, streamId_;
  const MediaKind kind_;
  std::mutex mu_;
  std::optional<Packetizer> packetizer_;      // guarded by mu_
  std::shared_ptr<TrackLocalWriter> writer_;  // guarded by mu_; set while bound
  std::string bindingId_;                     // guarded by mu_
};

// The payloader for a MIME type (H.264, VP8, VP9, Opus), or null.
std::unique_ptr<Payloader> PayloaderFor(std::string_view mimeType);

}  // namespace rtc
