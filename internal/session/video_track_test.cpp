/*
 * Runs the track against a fake clock and a writer that records packets, and checks codec choice,
 * timestamps, padding and errors from the packets themselves. Capture times are given as offsets
 * from the moment of binding, so each expected timestamp is that offset times 90,000. The Fixture
 * uses one writer for all its bindings, so packets from before and after a re-bind end up in one
 * list.
 */
#include "internal/session/video_track.h"

#include <gtest/gtest.h>

namespace session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Records what the track writes; fails the write numbered failAt (1-based).
class recordingWriter : public rtc::TrackLocalWriter {
 public:
  base::Error WriteRTP(const rtc::RtpHeader& header, std::span<const uint8_t> payload) override {
    // Counted before the comparison, so failAt = 0 fails no write. A failed packet is counted but
    // not recorded.
    writes++;
    if (writes == failAt) return failure;
    // The payload is copied because the span points into packets that WriteFrame destroys when it
    // returns.
    packets.push_back({header, {payload.begin(), payload.end()}});
    return {};
  }
  std::vector<rtc::RtpPacket> packets;
  int writes = 0;
  int failAt = 0;
  base::Error failure = base::Error::New("pacer queue full");
};

rtc::RtpCodecParameters codec(const char* mime, uint8_t pt) {
  return {.capability = {.mimeType = mime, .clockRate = 90000}, .payloadType = pt};
}

struct Fixture {
  // Must stand before the track, which keeps a pointer to it from construction on.
  base::FakeClock clock;
  videoTrack track{clock};
  std::shared_ptr<recordingWriter> writer = std::make_shared<recordingWriter>();
  rtc::TrackLocalContext context(std::vector<rtc::RtpCodecParameters> codecs) {
    return {.id = "b1", .codecs = std::move(codecs), .ssrc = 0xabcdef, .writer = writer};
  }
  base::Result<rtc::RtpCodecParameters> bindVP8() { return track.Bind(context({codec("video/VP8", 96)})); }
};

// Small enough for a single packet; the padding test counts on that.
const std::vector<uint8_t> kSmallFrame(300, 0x42);

TEST(VideoTrackTest, BindChoosesTheCodec) {
  struct Case {
    const char* name;
    std::vector<rtc::RtpCodecParameters> codecs;
    // 0 stands for no preference in these rows, as no codec offered here has payload type 0.
    uint8_t preferred;
    const char* wantMime;  // null: unsupported
    uint8_t wantPT;
  };
  const Case cases[] = {
      {"rtx first", {codec("video/rtx", 97), codec("video/VP8", 96)}, 0, "video/VP8", 96},
      {"preferred later", {codec("video/H264", 102), codec("video/VP8", 104)}, 104, "video/VP8", 104},
      {"no preference", {codec("video/H264", 102), codec("video/VP8", 104)}, 0, "video/H264", 102},
      {"preferred is skipped kind", {codec("video/VP9", 98), codec("video/ulpfec", 99)}, 99, "video/VP9", 98},
      {"lower-case mime", {codec("video/h264", 102)}, 0, "video/h264", 102},
      {"upper-case mime", {codec("VIDEO/VP9", 98)}, 0, "VIDEO/VP9", 98},
      {"other codec", {codec("video/AV1", 45)}, 0, nullptr, 0},
      {"only repair streams", {codec("video/red", 63), codec("video/flexfec-03", 64)}, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.track.preferPayloadType(c.preferred);
    base::Result<rtc::RtpCodecParameters> got = f.track.Bind(f.context(c.codecs));
    if (!c.wantMime) {
      EXPECT_TRUE(base::Is(got.error(), rtc::ErrUnsupportedCodec));
      // A refused Bind must leave the new track unbound, not half set up.
      EXPECT_TRUE(base::Is(f.track.WriteFrame(kSmallFrame, f.clock.Now()), ErrVideoTrackNotBound));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->capability.mimeType, c.wantMime);
    EXPECT_EQ(got->payloadType, c.wantPT);
    ASSERT_TRUE(f.track.WriteFrame(kSmallFrame, f.clock.Now()).ok());
    // The sent packet is checked as well as the returned codec, which proves that the packetizer
    // got the chosen payload type and the context's SSRC.
    EXPECT_EQ(f.writer->packets.at(0).header.payloadType, c.wantPT);
    EXPECT_EQ(f.writer->packets.at(0).header.ssrc, 0xabcdefu);
  }
}

TEST(VideoTrackTest, OnBindRunsOutsideTheLock) {
  Fixture f;
  std::optional<rtc::RtpCodecParameters> seen;
  // Starts as true, so the false expected below can only come from the callback having run.
  bool hadMedia = true;
  f.track.setOnBind([&](const rtc::RtpCodecParameters& c) {
    seen = c;
    hadMedia = f.track.hasMedia();  // would deadlock under the track's lock
  });
  ASSERT_TRUE(f.bindVP8().ok());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->payloadType, 96);
  EXPECT_FALSE(hadMedia);
}

TEST(VideoTrackTest, TimestampsFollowTheCaptureClock) {
  Fixture f;
  // The fake clock stands still until advanced, so this is exactly the start time that Bind
  // records.
  const base::SteadyTime bound = f.clock.Now();
  ASSERT_TRUE(f.bindVP8().ok());
  const std::vector<uint8_t> big(3000, 0x11);  // several packets
  ASSERT_TRUE(f.track.WriteFrame(big, bound + milliseconds(500)).ok());
  const size_t first = f.writer->packets.size();
  ASSERT_GE(first, 3u);
  for (size_t i = 0; i < first; i++) {
    SCOPED_TRACE(i);
    // 0.5 s times 90,000. All packets of a frame share the timestamp, and the marker bit is set on
    // the last one only.
    EXPECT_EQ(f.writer->packets[i].header.timestamp, 45'000u);
    EXPECT_EQ(f.writer->packets[i].header.marker, i + 1 == first);
  }
  // Encoding and sending time do not matter, only the capture times.
  f.clock.Advance(seconds(3));
  // 40 ms after the first picture, hence 3,600 ticks more: 45,000 + 3,600 = 48,600. Had the track
  // used the current time, 3 s, the result would be 270,000.
  ASSERT_TRUE(f.track.WriteFrame(kSmallFrame, bound + milliseconds(540)).ok());
  EXPECT_EQ(f.writer->packets.back().header.timestamp, 48'600u);
  ASSERT_TRUE(f.track.WriteFrame(kSmallFrame, bound + seconds(50'000)).ok());
  // 4,500,000,000 ticks exceed 32 bits once, which leaves 205,032,704.
  EXPECT_EQ(f.writer->packets.back().header.timestamp, uint32_t(50'000ull * 90'000 % (1ull << 32)));
  // In flight across a re-bind: captured before the binding began.
  ASSERT_TRUE(f.track.WriteFrame(kSmallFrame, bound - seconds(1)).ok());
  EXPECT_EQ(f.writer->packets.back().header.timestamp, 0u);
  for (size_t i = 1; i < f.writer->packets.size(); i++) {
    // The cast to 16 bits makes the step from 65535 to 0 count as 1 too. The loop spans all four
    // frames, so numbering must run on from one frame to the next.
    EXPECT_EQ(uint16_t(f.writer->packets[i].header.sequenceNumber - f.writer->packets[i - 1].header.sequenceNumber), 1);
  }
}

TEST(VideoTrackTest, RtpTimestampTruncates) {
  EXPECT_EQ(rtpTimestamp(std::chrono::nanoseconds(11'111)), 0u);   // 0.99 ticks
  // One tick lasts about 11,111.1 ns, so this is the first whole nanosecond count to reach it, at
  // 1.00008 ticks.
  EXPECT_EQ(rtpTimestamp(std::chrono::nanoseconds(11'112)), 1u);
  EXPECT_EQ(rtpTimestamp(seconds(1)), 90'000u);
}

TEST(VideoTrackTest, PaddingOnlyAfterMediaOnThisBinding) {
  Fixture f;
  EXPECT_TRUE(base::Is(f.track.WritePadding(1), ErrVideoTrackNotBound));  // never bound
  ASSERT_TRUE(f.bindVP8().ok());
  EXPECT_FALSE(f.track.hasMedia());
  EXPECT_TRUE(base::Is(f.track.WritePadding(1), ErrVideoTrackNotBound));  // no media yet
  // Captured 1 s after the binding, which gives the 90,000 that the padding packets must repeat.
  ASSERT_TRUE(f.track.WriteFrame(kSmallFrame, f.clock.Now() + seconds(1)).ok());
  EXPECT_TRUE(f.track.hasMedia());
  const uint16_t lastSeq = f.writer->packets.back().header.sequenceNumber;
  ASSERT_TRUE(f.track.WritePadding(3).ok());
  // One media packet and three of padding.
  ASSERT_EQ(f.writer->packets.size(), 4u);
  for (size_t i = 1; i < 4; i++) {
    const rtc::RtpPacket& p = f.writer->packets[i];
    SCOPED_TRACE(i);
    EXPECT_TRUE(p.header.padding);
    // The largest amount RTP allows, since the padding length is kept in one byte.
    EXPECT_EQ(p.header.paddingSize, 255);
    EXPECT_TRUE(p.payload.empty());
    EXPECT_EQ(p.header.timestamp, 90'000u);
    EXPECT_EQ(p.header.sequenceNumber, uint16_t(lastSeq + i));
    EXPECT_EQ(p.header.payloadType, 96);
  }
  const std::vector<uint8_t> wire = rtc::MarshalRtp(f.writer->packets[1].header, {});
  // The fixed RTP header of 12 bytes, then the padding. Its last byte holds the padding length and
  // counts itself.
  EXPECT_EQ(wire.size(), 12u + 255u);
  EXPECT_EQ(wire.back(), 255);

  // An empty context will do, because Unbind ignores its argument.
  ASSERT_TRUE(f.track.Unbind(f.context({})).ok());
  EXPECT_FALSE(f.track.hasMedia());
  EXPECT_TRUE(base::Is(f.track.WritePadding(1), ErrVideoTrackNotBound));
  EXPECT_TRUE(base::Is(f.track.WriteFrame(kSmallFrame, f.clock.Now()), ErrVideoTrackNotBound));
  // The writer still holds the earlier packets, but the media flag starts again with each binding.
  ASSERT_TRUE(f.bindVP8().ok());
  EXPECT_TRUE(base::Is(f.track.WritePadding(1), ErrVideoTrackNotBound));  // a fresh binding
  ASSERT_TRUE(f.track.WriteFrame(kSmallFrame, f.clock.Now()).ok());
  EXPECT_TRUE(f.track.WritePadding(1).ok());
}

TEST(VideoTrackTest, WriteErrorStopsTheAccessUnit) {
  Fixture f;
  ASSERT_TRUE(f.bindVP8().ok());
  f.writer->failAt = 3;
  // 5,500 bytes need more than the three packets it takes to reach the failing write.
  const std::vector<uint8_t> big(5 * 1100, 0x22);
  base::Error err = f.track.WriteFrame(big, f.clock.Now() + seconds(2));
  EXPECT_EQ(err, f.writer->failure);  // unchanged
  EXPECT_EQ(f.writer->writes, 3);     // nothing after the failed packet
  EXPECT_EQ(f.writer->packets.size(), 2u);
  EXPECT_TRUE(f.track.hasMedia());    // the two written packets count
  ASSERT_TRUE(f.track.WritePadding(1).ok());
  // 2 s times 90,000: the padding takes the timestamp of the frame that was cut short, as its
  // first two packets did go out.
  EXPECT_EQ(f.writer->packets.back().header.timestamp, 180'000u);
}

TEST(VideoTrackTest, EmptyAccessUnitHasNoPayload) {
  Fixture f;
  ASSERT_TRUE(f.bindVP8().ok());
  // No bytes give no packets, so nothing reaches the writer and padding stays refused.
  EXPECT_TRUE(base::Is(f.track.WriteFrame({}, f.clock.Now()), ErrNoRtpPayload));
  EXPECT_FALSE(f.track.hasMedia());
}

}  // namespace
}  // namespace session
