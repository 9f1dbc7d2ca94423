/*
 * Checks the guard's decisions on a clock that moves only when told and a pacer without its
 * thread, so the expected numbers do not depend on timing. The first tests call the guard
 * directly: feedback sets the loss, sent bytes fill a one-second window, and update turns both
 * into an estimate and a pacing rate. Feedback parsing is checked with a table of hand-built
 * packets. The last two tests write RTP through the interceptors that Register adds; the guard's
 * pacer sits between the writer and the recorded wire, so packets wait there until Process is
 * called.
 */
#include "internal/session/estimate_guard.h"

#include <gtest/gtest.h>

#include "internal/rtc/media_engine.h"
#include "internal/rtc/twcc.h"
#include "internal/session/estimate_test_util.h"

namespace session {
namespace {

using namespace std::chrono_literals;
using testing::feedbackFor;
using testing::feedbackLostThenArrived;
using testing::holdInPacer;
using testing::manualPacer;

TEST(EstimateGuard, UpdateFollowsTargetUpAndCongestionDown) {
  struct Case {
    const char* name;
    int64_t target;
    double loss;  // 0, 0.05 or 0.2, from one feedback
    bool overuse;
    int64_t sentBitsPerSecond;
    int heldMs;  // media waiting in the pacer
    int64_t estimate;
    int64_t pacer;
  };
  // Each case starts from the initial 8,000,000, so half the estimate is 4,000,000: 6,000,000 sent
  // lets loss pull it down, 3,000,000 does not. Under overuse without loss, 0.85 of 6,000,000
  // gives 5,100,000, while 0.85 of 4,000,000 is 3,400,000 and the target of 3,500,000 wins. The
  // pacer column is 5/3 of the resulting estimate, rounded down.
  const Case cases[] = {
      {"target above", 12'000'000, 0, false, 0, 0, 12'000'000, 20'000'000},
      {"light loss keeps it", 2'000'000, 0.05, false, 6'000'000, 0, 8'000'000, 13'333'333},
      {"lossy, media above half: the target", 2'000'000, 0.2, false, 6'000'000, 0, 2'000'000, 3'333'333},
      {"lossy, media below half", 2'000'000, 0.2, false, 3'000'000, 0, 8'000'000, 13'333'333},
      {"lossy, little media", 2'000'000, 0.2, false, 1'000'000, 0, 8'000'000, 13'333'333},
      {"lossy, little media, 100 ms of it in the pacer", 2'000'000, 0.2, false, 1'000'000, 100, 2'000'000,
       3'333'333},
      {"lossy, little media, 99 ms of it in the pacer", 2'000'000, 0.2, false, 1'000'000, 99, 8'000'000,
       13'333'333},
      {"overuse: 0.85 of what was sent", 2'000'000, 0, true, 6'000'000, 0, 5'100'000, 8'500'000},
      {"overuse, never below the target", 3'500'000, 0, true, 4'000'000, 0, 3'500'000, 5'833'333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto g = estimateGuard::New(clock, manualPacer());
    auto now = clock.Now();
    // One lost of 20 gives 0.05, below the tenth that counts as lossy; two of 10 below gives 0.2,
    // above it.
    if (c.loss == 0.05) g->noteFeedback(feedbackLostThenArrived(0, 1, 19, 1000), now);
    if (c.loss == 0.2) g->noteFeedback(feedbackLostThenArrived(0, 2, 8, 1000), now);
    EXPECT_DOUBLE_EQ(g->loss(), c.loss);
    g->watchOveruse([&] { return c.overuse; });
    // A single unit carries the whole second's bytes, dated half a second back so that it lies
    // inside the window.
    g->noteSent(c.sentBitsPerSecond / 8, now - 500ms);
    // Must precede update, which changes the pacing rate: at the initial 8 Mbit/s each 1,000-byte
    // packet stands for 1 ms, so 100 packets reach the limit and 99 stay just under it.
    holdInPacer(*g, c.heldMs);
    EXPECT_EQ(g->update(c.target, now), c.estimate);
    EXPECT_EQ(g->estimate(), c.estimate);
    EXPECT_EQ(g->bucket()->TargetBitrate(), c.pacer);
    if (c.target > estimateGuard::kInitialEstimate) {
      EXPECT_EQ(g->probeGap(), 2s);
    }
  }
}

TEST(EstimateGuard, SentRateIsTheLastSecond) {
  base::FakeClock clock;
  auto g = estimateGuard::New(clock, manualPacer());
  auto t0 = clock.Now();
  g->noteSent(1000, t0);
  g->noteSent(2000, t0 + 500ms);
  EXPECT_EQ(g->sentRate(t0 + 1s), 24'000);  // exactly 1 s old still counts
  // The first unit is now 1 ms too old, leaving 2,000 bytes, or 16,000 bits.
  EXPECT_EQ(g->sentRate(t0 + 1001ms), 16'000);
  EXPECT_EQ(g->sentRate(t0 + 2s), 0);
}

TEST(EstimateGuard, PacerFollowsTheStackTarget) {
  base::FakeClock clock;
  auto g = estimateGuard::New(clock, manualPacer());
  EXPECT_EQ(g->bucket()->TargetBitrate(), 8'000'000);  // as created, before any rate
  // Above the 8,000,000 estimate, so the stack's rate decides: 9,000,000 times 5/3.
  g->setTargetBitrate(9'000'000);
  EXPECT_EQ(g->bucket()->TargetBitrate(), 15'000'000);
  g->setTargetBitrate(3'000'000);  // the estimate is larger
  // This is 5/3 of 8,000,000, which also shows that the earlier 9,000,000 moved the pacer without
  // raising the estimate.
  EXPECT_EQ(g->bucket()->TargetBitrate(), 13'333'333);
}

struct Visit {
  uint16_t seq;
  arrivalTime at;
  // Compares the optional too, so a lost packet differs from one that arrived at time 0.
  bool operator==(const Visit&) const = default;
};

// Keeps the callback order and adds nothing for packets the visit skips, so the comparison catches
// wrong order and omissions as well as wrong times.
std::vector<Visit> visits(const rtc::TransportLayerCc& fb) {
  std::vector<Visit> out;
  estimateGuard::visitFeedback(fb, [&](uint16_t s, arrivalTime at) { out.push_back({s, at}); });
  return out;
}

TEST(EstimateGuard, VisitFeedback) {
  using rtc::TwccSymbol;
  const int64_t ref = 2 * 64'000;  // reference time 2
  auto base = [](uint16_t seq, uint16_t count) {
    rtc::TransportLayerCc fb;
    fb.baseSequenceNumber = seq;
    fb.packetStatusCount = count;
    fb.referenceTime = 2;
    return fb;
  };
  struct Case {
    const char* name;
    rtc::TransportLayerCc fb;
    std::vector<Visit> want;
  };
  std::vector<Case> cases;
  {
    auto fb = base(10, 3);
    fb.chunks = {rtc::TwccRunLength{TwccSymbol::SmallDelta, 3}};
    // Deltas add up from the reference time: 1000, then 1250, and a zero delta repeats the
    // previous arrival.
    fb.recvDeltas = {1000, 250, 0};
    cases.push_back({"run length", fb, {{10, ref + 1000}, {11, ref + 1250}, {12, ref + 1250}}});
  }
  {
    auto fb = base(0, 4);
    fb.chunks = {rtc::TwccStatusVector{false, {TwccSymbol::SmallDelta, TwccSymbol::NotReceived,
                                              TwccSymbol::NotReceived, TwccSymbol::SmallDelta}}};
    // Lost packets use up no delta, so the second 500 belongs to packet 3 and is added to packet
    // 0's arrival.
    fb.recvDeltas = {500, 500};
    cases.push_back({"one-bit vector", fb, {{0, ref + 500}, {1, std::nullopt}, {2, std::nullopt}, {3, ref + 1000}}});
  }
  {
    auto fb = base(65534, 3);
    fb.chunks = {rtc::TwccStatusVector{true, {TwccSymbol::LargeDelta, TwccSymbol::NotReceived,
                                             TwccSymbol::LargeDelta}}};
    // The first arrival lies before the reference time; the next adds 3000 to that, giving ref +
    // 1000. The sequence number passes from 65535 to 0 meanwhile.
    fb.recvDeltas = {-2000, 3000};
    cases.push_back({"two-bit vector, negative delta, wrap", fb,
                     {{65534, ref - 2000}, {65535, std::nullopt}, {0, ref + 1000}}});
  }
  {
    auto fb = base(5, 3);
    fb.chunks = {rtc::TwccRunLength{TwccSymbol::SmallDelta, 3}};
    // Only packet 5 has a delta. Packets 6 and 7 must not be visited at all, since an empty
    // arrival would count them as lost.
    fb.recvDeltas = {100};
    cases.push_back({"received without a delta: neither received nor lost", fb, {{5, ref + 100}}});
  }
  {
    auto fb = base(0, 2);
    fb.chunks = {rtc::TwccRunLength{TwccSymbol::NotReceived, 5}};
    cases.push_back({"status count cuts the run", fb, {{0, std::nullopt}, {1, std::nullopt}}});
  }
  {
    auto fb = base(7, 1);
    fb.referenceTime = 0;
    fb.chunks = {rtc::TwccRunLength{TwccSymbol::SmallDelta, 1}};
    fb.recvDeltas = {0};
    // Arrival at the time base's zero is still an arrival.
    cases.push_back({"arrival at time zero", fb, {{7, int64_t{0}}}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visits(c.fb), c.want);
  }
}

TEST(EstimateGuard, LossAverageHasA200MsTimeConstant) {
  base::FakeClock clock;
  auto g = estimateGuard::New(clock, manualPacer());
  auto t0 = clock.Now();
  g->noteFeedback(feedbackLostThenArrived(0, 1, 9, 1000), t0);
  EXPECT_DOUBLE_EQ(g->loss(), 0.1);  // the first sets it
  g->noteFeedback(feedbackLostThenArrived(10, 3, 7, 1000), t0 + 150ms);
  // The old average keeps the weight exp(-150/200), about 0.472, so 0.3 - 0.2 * 0.472 gives
  // 0.2055.
  EXPECT_NEAR(g->loss(), 0.3 + (0.1 - 0.3) * std::exp(-0.75), 1e-12);
  EXPECT_NEAR(g->loss(), 0.2055, 1e-4);
  // Empty feedback changes nothing.
  g->noteFeedback(rtc::TransportLayerCc{}, t0 + 1s);
  // Had the empty packet counted as no loss, the 850 ms since the last feedback would have brought
  // the average down to about 0.003.
  EXPECT_NEAR(g->loss(), 0.2055, 1e-4);
  EXPECT_TRUE(g->congestion());
}

// The guard's interceptors in a chain, with the transport side recorded.
struct Chain {
  // Declared first because the guard holds a reference to it: it is built before the guard and
  // destroyed after it.
  base::FakeClock clock;
  std::shared_ptr<estimateGuard> guard = estimateGuard::New(clock, manualPacer());
  rtc::MediaEngine engine;
  std::shared_ptr<rtc::InterceptorChain> chain;
  std::vector<rtc::RtpHeader> wire;

  Chain() {
    rtc::InterceptorRegistry registry;
    // An Error tests true on failure, so false means success. Registration has to come before
    // Build, which creates the interceptors from the registry.
    EXPECT_FALSE(guard->Register(engine, registry));
    auto built = registry.Build(clock);
    EXPECT_TRUE(built.ok());
    chain = *built;
  }
  // Runs before any member is destroyed, so the chain closes while the guard, the clock and the
  // wire record still exist.
  ~Chain() { (void)chain->Close(); }
  // Without transportCc the stream offers no header extensions, so its packets get no
  // transport-wide sequence number. The writer refers to this Chain and must not outlive it.
  rtc::RtpWriteFn bind(bool transportCc) {
    rtc::StreamInfo info;
    info.id = "video";
    info.ssrc = 1234;
    info.mimeType = "video/VP8";
    info.clockRate = 90000;
    if (transportCc) info.headerExtensions = engine.HeaderExtensions(rtc::MediaKind::kVideo);
    return chain->BindLocalStream(info, [this](const rtc::RtpHeader& h, std::span<const uint8_t>) {
      wire.push_back(h);
      return base::Error{};
    });
  }
};

TEST(EstimateGuard, PaddingWithTransportSequenceIsCountedForTheProbe) {
  Chain c;
  ASSERT_EQ(c.engine.HeaderExtensions(rtc::MediaKind::kVideo).size(), 1u);
  EXPECT_TRUE(c.engine.HeaderExtensions(rtc::MediaKind::kAudio).empty());
  rtc::RtpWriteFn write = c.bind(true);

  rtc::RtpHeader padding;
  padding.padding = true;
  padding.paddingSize = 255;
  padding.ssrc = 1234;
  rtc::RtpHeader media = padding;
  media.padding = false;
  media.paddingSize = 0;
  const uint8_t payload[10] = {};

  ASSERT_FALSE(write(padding, {}));  // no probe under way: not recorded
  c.guard->bucket()->Process(c.clock.Now() + 1s);  // a probe waits for the pacer's queue to empty
  // Leaves the estimate far below the 18,000,000 ceiling on a link without recent loss, so that a
  // probe has a reason to start.
  testing::lowerEstimate(*c.guard, c.clock, 4'000'000);
  ASSERT_GT(c.guard->beginProbe(c.clock.Now(), 18'000'000, true), 0);
  ASSERT_FALSE(write(padding, {}));
  ASSERT_FALSE(write(media, payload));
  ASSERT_FALSE(write(padding, {}));

  auto record = c.guard->probeSentRecord();
  ASSERT_EQ(record.size(), 2u);
  // The media packet between them took a sequence number too.
  EXPECT_EQ(record.rbegin()->first - record.begin()->first, 2);
  // Header with its one-byte extension block (12 + 8) plus the padding.
  EXPECT_EQ(record.begin()->second, 12 + 8 + 255);

  // The three packets written since the last Process are still queued; moving the pacer's time on
  // releases them after the first one.
  c.guard->bucket()->Process(c.clock.Now() + 2s);
  EXPECT_EQ(c.wire.size(), 4u);  // everything goes on to the transport
}

TEST(EstimateGuard, StreamWithoutTransportSequenceIsNotCounted) {
  Chain c;
  rtc::RtpWriteFn write = c.bind(false);
  testing::lowerEstimate(*c.guard, c.clock, 4'000'000);
  // The probe really starts, so the empty record below comes from the missing sequence number and
  // not from an idle guard.
  ASSERT_GT(c.guard->beginProbe(c.clock.Now(), 18'000'000, true), 0);
  rtc::RtpHeader padding;
  padding.padding = true;
  padding.paddingSize = 255;
  padding.ssrc = 1234;
  ASSERT_FALSE(write(padding, {}));
  EXPECT_TRUE(c.guard->probeSentRecord().empty());
}

}  // namespace
}  // namespace session
