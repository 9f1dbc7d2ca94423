/*
 * Turns whole media samples into RTP packets for the connection the track is bound to. Bind picks
 * the negotiated codec and sets up packetizer and writer, WriteSample uses both, and Unbind drops
 * the writer; mu_ keeps the three apart.
 */
#include "internal/rtc/sample_track.h"

#include <algorithm>
#include <cctype>

namespace rtc {

const base::Error ErrUnsupportedCodec = base::Error::New("codec is not supported by this track");

const char* MediaKindName(MediaKind k) { return k == MediaKind::kAudio ? "audio" : "video"; }

bool MimeTypeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::unique_ptr<Payloader> PayloaderFor(std::string_view mime) {
  if (MimeTypeEqual(mime, "video/H264")) return NewH264Payloader();
  if (MimeTypeEqual(mime, "video/VP8")) return NewVp8Payloader();
  if (MimeTypeEqual(mime, "video/VP9")) return NewVp9Payloader();
  if (MimeTypeEqual(mime, "audio/opus")) return NewOpusPayloader();
  return nullptr;
}

SampleTrack::SampleTrack(RtpCodecCapability codec, std::string id, std::string streamId)
    : codec_(std::move(codec)),
      id_(std::move(id)),
      streamId_(std::move(streamId)),
      kind_(codec_.mimeType.starts_with("audio/") ? MediaKind::kAudio : MediaKind::kVideo) {}

// Takes the first offered codec with this track's MIME type and clock rate; the payload type comes
// from the offer. Without a match or a payloader an earlier binding stays as it was.
base::Result<RtpCodecParameters> SampleTrack::Bind(const TrackLocalContext& ctx) {
  for (const auto& c : ctx.codecs) {
    if (!MimeTypeEqual(c.capability.mimeType, codec_.mimeType) || c.capability.clockRate != codec_.clockRate) {
      continue;
    }
    auto payloader = PayloaderFor(c.capability.mimeType);
    if (!payloader) break;
    std::lock_guard lock(mu_);
    packetizer_.emplace(PacketizerOptions{.payloadType = c.payloadType,
                                          .ssrc = ctx.ssrc,
                                          .payloader = std::move(payloader),
                                          .clockRate = c.capability.clockRate});
    writer_ = ctx.writer;
    bindingId_ = ctx.id;
    return c;
  }
  return ErrUnsupportedCodec;
}

base::Error SampleTrack::Unbind(const TrackLocalContext& ctx) {
  std::lock_guard lock(mu_);
  // A late unbind of an older binding must not cut off the current one.
  if (ctx.id == bindingId_) writer_.reset();
  return {};
}

base::Error SampleTrack::WriteSample(const Sample& s) {
  std::lock_guard lock(mu_);
  if (!writer_ || !packetizer_) return {};
  // 20 ms at 48000 Hz is 960 samples; with two packets dropped before it, 1920 are skipped first,
  // so this sample's timestamp lies after the gap.
  uint32_t samples = static_cast<uint32_t>(
      std::chrono::duration<double>(s.duration).count() * packetizer_->ClockRate());
  packetizer_->SkipSamples(samples * s.prevDroppedPackets);
  for (const auto& p : packetizer_->Packetize(s.data, samples)) {
    // The first failed write ends the sample; its remaining packets are not sent.
    RETURN_IF_ERROR(writer_->WriteRTP(p.header, p.payload));
  }
  return {};
}

}  // namespace rtc
