// The estimator's view of what arrived, when the pacer hands it packets out
// of transport-wide order (a resend or sound jumps the queue).
#include "internal/rtc/bandwidth_estimator.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rtc
