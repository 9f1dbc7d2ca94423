// The estimator's view of what arrived: when the pacer hands it packets out
// of transport-wide order (a resend or sound jumps the queue), and when a
// peer reports the same packets again and again.
#include "internal/rtc/bandwidth_estimator.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "internal/rtc/congestion_control.h"
#include "internal/rtc/rtcp.h"
#include "internal/rtc/twcc.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

constexpr int kExt = 5;

// Sends each packet at once, in the order it is written.
class DirectPacer : public Pacer {
 public:
  void AddStream(const StreamInfo&, RtpWriteFn writer) override { writer_ = std::move(writer); }
  base::Error Write(const RtpHeader& h, std::span<const uint8_t> p) override { return writer_(h, p); }
  void SetTargetBitrate(int64_t) override {}
  void Close() override {}

 private:
  RtpWriteFn writer_;
};

// A feedback that reports `count` packets from `base`, all received 1 ms apart.
TransportLayerCc allReceived(uint16_t base, uint16_t count, uint32_t referenceTime) {
  TransportLayerCc fb;
  fb.baseSequenceNumber = base;
  fb.packetStatusCount = count;
  fb.referenceTime = referenceTime;
  fb.chunks = {TwccRunLength{TwccSymbol::SmallDelta, count}};
  fb.recvDeltas.assign(count, 1000);
  return fb;
}

TEST(BandwidthEstimator, ReceivedRateSurvivesPacketsSentOutOfOrder) {
  struct Case {
    const char* name;
    std::vector<uint16_t> order;  // transport-wide numbers as the pacer sends them
  };
  std::vector<uint16_t> inOrder, swapped, wrapped;
  for (uint16_t i = 0; i < 200; i++) inOrder.push_back(i);
  swapped = inOrder;
  std::swap(swapped[10], swapped[11]);  // one late packet early in the history
  for (uint16_t i = 0; i < 200; i++) wrapped.push_back(static_cast<uint16_t>(65436 + i));
  std::swap(wrapped[50], wrapped[52]);
  for (const Case& c : {Case{"in order", inOrder}, Case{"one swapped pair", swapped},
                        Case{"swapped across the wrap", wrapped}}) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto bwe = NewSendSideBwe(clock, {.pacer = std::make_shared<DirectPacer>()});
    ASSERT_TRUE(bwe.ok());
    StreamInfo info{.ssrc = 1, .payloadType = 96, .mimeType = "video/VP8", .clockRate = 90000,
                    .headerExtensions = {{kTransportCcUri, kExt}}};
    RtpWriteFn w = (*bwe)->AddStream(info, [](const RtpHeader&, std::span<const uint8_t>) { return base::Error(); });
    std::vector<uint8_t> payload(1000, 0x55);
    for (uint16_t seq : c.order) {
      RtpHeader h;
      h.ssrc = 1;
      h.payloadType = 96;
      uint8_t v[2] = {uint8_t(seq >> 8), uint8_t(seq)};
      ASSERT_FALSE(h.SetExtension(kExt, v));
      ASSERT_FALSE(w(h, payload));
      clock.Advance(1ms);
    }
    std::vector<RtcpPacket> fb = {allReceived(c.order.front(), 200, 1)};
    ASSERT_FALSE((*bwe)->WriteRTCP(fb));
    // About 1 kB each millisecond arrived: some 8 Mbit/s, never nothing.
    EXPECT_GT((*bwe)->GetStats().receivedBitrate, 4'000'000);
  }
}

// A feedback for consecutive numbers from `base`: each arrival in
// microseconds after the reference time, or nullopt for a packet lost.
TransportLayerCc feedbackOf(uint16_t base, const std::vector<std::optional<int64_t>>& arrivals) {
  TransportLayerCc fb;
  fb.baseSequenceNumber = base;
  fb.packetStatusCount = static_cast<uint16_t>(arrivals.size());
  int64_t prev = 0;
  for (const auto& a : arrivals) {
    TwccSymbol sym = a ? TwccSymbol::LargeDelta : TwccSymbol::NotReceived;
    if (!fb.chunks.empty() && std::get<TwccRunLength>(fb.chunks.back()).symbol == sym) {
      std::get<TwccRunLength>(fb.chunks.back()).runLength++;
    } else {
      fb.chunks.push_back(TwccRunLength{sym, 1});
    }
    if (a) {
      fb.recvDeltas.push_back(*a - prev);
      prev = *a;
    }
  }
  return fb;
}

// An estimator whose pacer sends at once, and a video stream of its own.
struct Direct {
  base::FakeClock clock;
  std::shared_ptr<BandwidthEstimator> bwe;
  RtpWriteFn write;
  Direct() {
    auto b = NewSendSideBwe(clock, {.pacer = std::make_shared<DirectPacer>()});
    EXPECT_TRUE(b.ok());
    bwe = *b;
    StreamInfo info{.ssrc = 1, .payloadType = 96, .mimeType = "video/VP8", .clockRate = 90000,
                    .headerExtensions = {{kTransportCcUri, kExt}}};
    write = bwe->AddStream(info, [](const RtpHeader&, std::span<const uint8_t>) { return base::Error(); });
  }
  // `count` packets of 1,000 bytes from transport-wide number `first`, 1 ms
  // apart (8 Mbit/s); their RTP numbers from `rtpFirst`, or the same.
  void send(uint16_t first, int count, std::optional<uint16_t> rtpFirst = std::nullopt) {
    std::vector<uint8_t> payload(1000, 0x55);
    for (int i = 0; i < count; i++) {
      RtpHeader h;
      h.ssrc = 1;
      h.sequenceNumber = static_cast<uint16_t>(rtpFirst.value_or(first) + i);
      uint16_t seq = static_cast<uint16_t>(first + i);
      uint8_t v[2] = {uint8_t(seq >> 8), uint8_t(seq)};
      ASSERT_FALSE(h.SetExtension(kExt, v));
      ASSERT_FALSE(write(h, payload));
      clock.Advance(1ms);
    }
  }
  void feedback(const TransportLayerCc& fb) {
    std::vector<RtcpPacket> batch = {fb};
    ASSERT_FALSE(bwe->WriteRTCP(batch));
  }
};

// A report of `count` packets from `first` (sent 1 ms apart from number 0),
// each arriving 20 ms after it was sent, every other one lost when `lossy`.
TransportLayerCc reportOf(uint16_t first, int count, bool lossy) {
  std::vector<std::optional<int64_t>> arrivals;
  for (int i = first; i < first + count; i++) {
    if (lossy && i % 2) {
      arrivals.push_back(std::nullopt);
    } else {
      arrivals.push_back(static_cast<int64_t>(i + 20) * 1000);
    }
  }
  return feedbackOf(first, arrivals);
}

// Half lost of packets sent at 8 Mbit/s cuts the loss target by a quarter,
// once: the packets sent before the cut and reported after it are of the
// same episode; those sent after it are judged again.
TEST(BandwidthEstimator, LossCutsOnceForPacketsSentBeforeTheCut) {
  Direct d;
  d.send(0, 500);
  d.feedback(reportOf(0, 250, true));
  EXPECT_EQ(d.bwe->GetTargetBitrate(), 6'000'000);
  d.clock.Advance(250ms);
  d.feedback(reportOf(250, 250, true));
  EXPECT_EQ(d.bwe->GetTargetBitrate(), 6'000'000);
  d.send(500, 250);
  d.feedback(reportOf(500, 250, true));
  EXPECT_EQ(d.bwe->GetTargetBitrate(), 4'500'000);
}

// A resend repeats an RTP number; one the receiver already had is dropped
// there (SRTP's replay check) and reported lost, which says nothing of the
// link.
TEST(BandwidthEstimator, ResendsReportedLostAreNoLoss) {
  struct Case {
    const char* name;
    uint16_t rtpFirst;  // of the packets reported half lost
    bool cut;
  };
  for (const Case& c : {Case{"new packets", 250, true}, Case{"resends of the first ones", 0, false},
                        Case{"far behind: the numbers start again", 60000, true}}) {
    SCOPED_TRACE(c.name);
    Direct d;
    d.send(0, 250);
    d.feedback(reportOf(0, 250, false));
    const int64_t before = d.bwe->GetTargetBitrate();
    d.send(250, 250, c.rtpFirst);
    d.feedback(reportOf(250, 250, true));
    EXPECT_EQ(d.bwe->GetTargetBitrate() < before, c.cut);
  }
}

TEST(BandwidthEstimator, PacketsReportedAgainCountOnce) {
  Direct d;
  d.send(0, 200);
  std::vector<std::optional<int64_t>> arrivals;
  for (int i = 0; i < 200; i++) arrivals.push_back(i % 10 == 9 ? std::nullopt : std::optional<int64_t>(i * 1000));
  TransportLayerCc fb = feedbackOf(0, arrivals);
  fb.referenceTime = 1;
  d.feedback(fb);
  BweStats once = d.bwe->GetStats();
  ASSERT_GT(once.receivedBitrate, 0);
  // The same report a thousand times over, as a hostile peer may send it.
  for (int i = 0; i < 1000; i++) {
    d.clock.Advance(1ms);
    d.feedback(fb);
  }
  EXPECT_EQ(d.bwe->GetStats().receivedBitrate, once.receivedBitrate);
}

TEST(BandwidthEstimator, HistoryForgetsThePacketsBeyondItsBound) {
  struct Case {
    const char* name;
    int sent;  // packets sent from number 0
    bool countsFirst;  // whether a report of numbers 0 and 1 still finds both
  };
  for (const Case& c : {Case{"at the bound", 10000, true}, Case{"one past it", 10001, false}}) {
    SCOPED_TRACE(c.name);
    Direct d;
    d.send(0, c.sent);
    TransportLayerCc fb = feedbackOf(0, {0, 1000});
    fb.referenceTime = 1;
    d.feedback(fb);
    // Two packets found make a rate; one alone makes none.
    EXPECT_EQ(d.bwe->GetStats().receivedBitrate > 0, c.countsFirst);
  }
}

// The stack's order: congestion control nearest the transport, the
// transport-wide numbers given above it, so every packet is numbered before
// the pacer queues it. Sound, sent first, overtakes the queued video.
TEST(BandwidthEstimator, VideoOvertakenInThePacerStaysInTheHistory) {
  base::FakeClock clock;
  auto bucket = std::make_shared<LeakyBucketPacer>(
      clock, PacerOptions{.initialBitrate = 1'000'000, .startThread = false});
  std::shared_ptr<BandwidthEstimator> bwe;
  InterceptorRegistry reg;
  reg.Add(NewCongestionControlFactory([&](base::Clock& c) { return NewSendSideBwe(c, {.pacer = bucket}); },
                                      [&](std::shared_ptr<BandwidthEstimator> e) { bwe = e; }));
  reg.Add(NewTwccSenderFactory());
  auto chain = reg.Build(clock);
  ASSERT_TRUE(chain.ok());
  std::map<uint16_t, base::SteadyTime> wire;  // number -> when it left
  std::vector<uint16_t> order;
  auto transport = [&](const RtpHeader& h, std::span<const uint8_t>) {
    uint16_t seq = *TransportSequence(h, kExt);
    wire[seq] = clock.Now();
    order.push_back(seq);
    return base::Error();
  };
  StreamInfo video{.ssrc = 1, .kind = MediaKind::kVideo, .headerExtensions = {{kTransportCcUri, kExt}}};
  StreamInfo audio{.ssrc = 2, .kind = MediaKind::kAudio, .headerExtensions = {{kTransportCcUri, kExt}}};
  RtpWriteFn writeVideo = (*chain)->BindLocalStream(video, transport);
  RtpWriteFn writeAudio = (*chain)->BindLocalStream(audio, transport);
  RtpHeader vh, ah;
  vh.ssrc = 1;
  ah.ssrc = 2;
  std::vector<uint8_t> frame(1188, 0x55), sound(100, 0x33);
  // A keyframe's worth of video, a second at 1 Mbit/s, then sound every 5 ms.
  for (int i = 0; i < 100; i++) ASSERT_FALSE(writeVideo(vh, frame));
  while (bucket->QueuedPackets() > 0) {
    ASSERT_FALSE(writeAudio(ah, sound));
    clock.Advance(5ms);
    bucket->Process(clock.Now());
  }
  ASSERT_FALSE(std::is_sorted(order.begin(), order.end()));  // sound did overtake
  // Everything arrived as it left.
  base::SteadyTime ref = wire.begin()->second;
  std::vector<std::optional<int64_t>> arrivals;
  for (const auto& [seq, at] : wire) {
    arrivals.push_back(std::chrono::duration_cast<std::chrono::microseconds>(at - ref).count());
  }
  std::vector<RtcpPacket> fb = {feedbackOf(wire.begin()->first, arrivals)};
  (*chain)->OnRtcp(fb, clock.Now());
  // About 1 Mbit/s of video (and a little sound) arrived; without the
  // overtaken video it would be the sound's 160 kbit/s alone.
  BweStats s = bwe->GetStats();
  EXPECT_GT(s.receivedBitrate, 600'000);
  EXPECT_LT(s.receivedBitrate, 1'600'000);
}

}  // namespace
}  // namespace rtc
