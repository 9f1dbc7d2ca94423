/*
 * Bind picks a codec and sets up the packetizer, the writer and the start time that WriteFrame
 * measures capture times from. WriteFrame and WritePadding draw packets from that same packetizer,
 * and WriteFrame leaves behind the timestamp and the media flag that padding depends on. A new
 * Bind starts this state afresh.
 */
#include "internal/session/video_track.h"

#include "internal/rtc/sample_track.h"

namespace session {

const base::Error ErrVideoTrackNotBound = base::Error::New("video track is not bound");
const base::Error ErrNoRtpPayload =
    base::Error::New("encoded video frame contains no RTP payload");

uint32_t rtpTimestamp(std::chrono::nanoseconds elapsed) {
  // A picture captured before the binding (in flight across a re-bind) would
  // otherwise jump the stream's clock by up to 2^32 ticks.
  if (elapsed.count() < 0) return 0;
  // Whole seconds and the remainder are converted apart, so a long elapsed time keeps its
  // nanosecond precision in the double.
  const double seconds = double(elapsed.count() / 1'000'000'000) +
                         double(elapsed.count() % 1'000'000'000) / 1e9;
  // The 64-bit step is needed because converting a double too large for uint32_t is undefined. The
  // last cast wraps: 50,000 s is 4,500,000,000 ticks and gives 205,032,704.
  return uint32_t(uint64_t(int64_t(seconds * 90000.0)));
}

videoTrack::videoTrack(base::Clock& clock) : clock_(&clock) {}

void videoTrack::useClock(base::Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
}

namespace {
bool skipped(const std::string& mime) {
  for (const char* m : {"video/red", "video/rtx", "video/ulpfec", "video/flexfec-03"}) {
    if (rtc::MimeTypeEqual(mime, m)) return true;
  }
  return false;
}
}  // namespace

base::Result<rtc::RtpCodecParameters> videoTrack::Bind(const rtc::TrackLocalContext& ctx) {
  std::unique_lock lock(mu_);
  const rtc::RtpCodecParameters* chosen = nullptr;
  for (const rtc::RtpCodecParameters& c : ctx.codecs) {
    if (skipped(c.capability.mimeType)) continue;
    // The loop goes on after the first usable codec, which is only the fallback: with 102 then 104
    // offered and 104 preferred, 104 replaces 102.
    if (!chosen || c.payloadType == preferred_) chosen = &c;
  }
  if (!chosen) return rtc::ErrUnsupportedCodec;
  const std::string& mime = chosen->capability.mimeType;
  // Both refusals come before any member changes, so a failed bind leaves an earlier binding as it
  // was.
  if (!rtc::MimeTypeEqual(mime, "video/H264") && !rtc::MimeTypeEqual(mime, "video/VP8") &&
      !rtc::MimeTypeEqual(mime, "video/VP9")) {
    return rtc::ErrUnsupportedCodec;
  }
  codec_ = *chosen;
  bound_ = true;
  writer_ = ctx.writer;
  packetizer_.emplace(rtc::PacketizerOptions{.mtu = rtc::kDefaultMtu,
                                             .payloadType = chosen->payloadType,
                                             .ssrc = ctx.ssrc,
                                             .payloader = rtc::PayloaderFor(mime),
                                             .clockRate = 90000});
  started_ = clock_->Now();
  sentMedia_ = false;
  // Copied under the lock, since another bind may change codec_ once it is released.
  const rtc::RtpCodecParameters result = codec_;
  auto onBind = onBind_;
  // mu_ is not recursive, so a callback that calls the track would deadlock if the lock were still
  // held.
  lock.unlock();
  if (onBind) onBind(result);
  return result;
}

base::Error videoTrack::Unbind(const rtc::TrackLocalContext&) {
  std::lock_guard lock(mu_);
  // sentMedia_ and the packetizer stay as they are; bound_ alone blocks their use until the next
  // Bind resets them.
  bound_ = false;
  writer_.reset();
  return {};
}

void videoTrack::preferPayloadType(int payloadType) {
  std::lock_guard lock(mu_);
  preferred_ = payloadType;
}

void videoTrack::setOnBind(std::function<void(const rtc::RtpCodecParameters&)> onBind) {
  std::lock_guard lock(mu_);
  onBind_ = std::move(onBind);
}

base::Error videoTrack::WriteFrame(std::span<const uint8_t> accessUnit,
                                   base::SteadyTime capturedAt) {
  std::lock_guard lock(mu_);
  if (!bound_ || !writer_) return ErrVideoTrackNotBound;
  const uint32_t ts = rtpTimestamp(capturedAt - started_);
  std::vector<rtc::RtpPacket> packets = packetizer_->Packetize(accessUnit, 0);
  if (packets.empty()) return ErrNoRtpPayload;
  for (rtc::RtpPacket& p : packets) {
    // Replaces whatever timestamp the packetizer set.
    p.header.timestamp = ts;
    if (base::Error err = writer_->WriteRTP(p.header, p.payload)) return err;
    // Recorded per packet, so a frame that fails midway still counts as media and padding
    // continues at its timestamp.
    lastTimestamp_ = ts;
    sentMedia_ = true;
  }
  return {};
}

base::Error videoTrack::WritePadding(int n) {
  std::lock_guard lock(mu_);
  // Checked before n, so an unbound track gives the error even for n = 0.
  if (!bound_ || !writer_ || !sentMedia_) return ErrVideoTrackNotBound;
  if (n <= 0) return {};
  for (rtc::RtpPacket& p : packetizer_->GeneratePadding(size_t(n))) {
    p.header.timestamp = lastTimestamp_;
    if (base::Error err = writer_->WriteRTP(p.header, {})) return err;
  }
  return {};
}

bool videoTrack::hasMedia() {
  std::lock_guard lock(mu_);
  return bound_ && sentMedia_;
}

}  // namespace session
