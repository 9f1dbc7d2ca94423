#include <gtest/gtest.h>

#include <thread>

#include "internal/base/testing.h"
#include "internal/rtc/counting_clock_test_util.h"
#include "internal/rtc/interceptor.h"
#include "internal/rtc/media_engine.h"
#include "internal/session/estimate_guard.h"
#include "internal/session/estimate_test_util.h"
#include "internal/session/video_track.h"

namespace session {
namespace {

using namespace std::chrono_literals;
using testing::feedbackFor;
using testing::feedbackLostThenArrived;
using testing::holdInPacer;
using testing::lowerEstimate;
using testing::manualPacer;

class recordingTrack : public paddingTrack {
 public:
  bool hasMedia() override { return media; }
  base::Error WritePadding(int n) override {
    std::lock_guard lock(mu);
    writes.push_back(n);
    return {};
  }
  int packets() {
    std::lock_guard lock(mu);
    int total = 0;
    for (int n : writes) total += n;
    return total;
  }
  std::atomic<bool> media{true};
  std::mutex mu;
  std::vector<int> writes;
};

// Moves the clock 5 ms at a time until the probe task has padded (a second
// of fake time at most). Each step waits for the task to wait on the clock
// again, so it has handled the last one however slow the machine is.
void stepUntilPadded(base::FakeClock& clock, recordingTrack& track) {
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(clock.AwaitWaiting());
    if (track.packets() > 0) return;
    clock.Advance(5ms);
  }
}

TEST(Probes, BeginProbeGating) {
  struct Case {
    const char* name;
    int64_t estimate;  // 8,000,000 or lowered to this
    int64_t ceiling;
    int64_t mediaBitsPerSecond;
    bool hasMedia;
    int64_t rate;
    int64_t pacer;  // while it sends, or the usual one
    int heldMs = 0;  // media waiting in the pacer
  };
  const Case cases[] = {
      {"probe at twice the estimate", 4'000'000, 18'000'000, 1'000'000, true, 8'000'000, 13'333'333},
      {"ceiling caps the rate", 4'000'000, 6'000'000, 0, true, 6'000'000, 10'000'000},
      {"estimate near the ceiling", 8'000'000, 9'000'000, 0, true, 0, 8'000'000},  // the pacer as created
      {"media uses half the estimate", 4'000'000, 18'000'000, 2'000'000, true, 0, 6'666'666},
      {"no ceiling", 4'000'000, 0, 0, true, 0, 6'666'666},
      {"track without media", 4'000'000, 18'000'000, 0, false, 0, 6'666'666},
      // Padding would go ahead of it, and it would arrive out of order.
      {"a packet waits in the pacer", 4'000'000, 18'000'000, 0, true, 0, 6'666'666, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto g = estimateGuard::New(clock, manualPacer());
    if (c.estimate != estimateGuard::kInitialEstimate) lowerEstimate(*g, clock, c.estimate);
    ASSERT_EQ(g->estimate(), c.estimate);
    auto now = clock.Now();
    if (c.mediaBitsPerSecond) g->noteSent(c.mediaBitsPerSecond / 8, now);
    holdInPacer(*g, c.heldMs);
    EXPECT_EQ(g->beginProbe(now, c.ceiling, c.hasMedia), c.rate);
    EXPECT_EQ(g->probing(), c.rate > 0);
    EXPECT_EQ(g->bucket()->TargetBitrate(), c.pacer);
    EXPECT_EQ(g->probeGap(), 2s);
    if (c.mediaBitsPerSecond * 2 >= c.estimate) {
      EXPECT_EQ(g->probeNext(), now + 2s);
    }
  }
}

TEST(Probes, OneProbeAtATimeAndNotBeforeNext) {
  base::FakeClock clock;
  auto g = estimateGuard::New(clock, manualPacer());
  lowerEstimate(*g, clock, 4'000'000);
  auto now = clock.Now();
  g->noteSent(250'000, now);  // 2,000,000 bit/s: half the estimate
  EXPECT_EQ(g->beginProbe(now, 18'000'000, true), 0);
  EXPECT_EQ(g->beginProbe(now + 1001ms, 18'000'000, true), 0);  // media gone, but next is 2 s on
  EXPECT_EQ(g->beginProbe(now + 2s, 18'000'000, true), 8'000'000);
  EXPECT_EQ(g->beginProbe(now + 2s, 18'000'000, true), 0);  // one under way
}

TEST(Probes, PaddingScheduleKeepsUpWithTheRate) {
  base::FakeClock clock;
  auto g = estimateGuard::New(clock, manualPacer());
  lowerEstimate(*g, clock, 4'000'000);
  ASSERT_EQ(g->beginProbe(clock.Now(), 18'000'000, true), 8'000'000);
  recordingTrack track;
  estimateGuard::probeRun run{clock.Now(), 8'000'000, 0};
  EXPECT_FALSE(g->probeTick(run, track, run.start + 5ms));
  EXPECT_EQ(track.packets(), 19);
  EXPECT_EQ(run.counted, 5225);
  for (auto t = 10ms; t <= 15ms; t += 5ms) {
    EXPECT_FALSE(g->probeTick(run, track, run.start + t));
    const int64_t due = 1'000'000 * t.count() / 1000;
    EXPECT_GE(run.counted, due);
    EXPECT_LT(run.counted, due + 275);
  }
  // The burst ends after 15 ms: no more padding, and the pacer falls back.
  int packets = track.packets();
  EXPECT_EQ(g->bucket()->TargetBitrate(), 13'333'333);
  EXPECT_FALSE(g->probeTick(run, track, run.start + 20ms));
  EXPECT_EQ(track.packets(), packets);
  EXPECT_EQ(g->bucket()->TargetBitrate(), 6'666'666);
  EXPECT_FALSE(g->probeTick(run, track, run.start + 545ms));
  EXPECT_TRUE(g->probing());
  EXPECT_TRUE(g->probeTick(run, track, run.start + 550ms));  // judged
  EXPECT_FALSE(g->probing());
}

// A probe is a short burst, whatever its rate: at 14,000,000 bit/s into a
// 3,000,000 bit/s link it queues about 55 ms there, where padding for 250 ms
// overran a 100 ms queue many times over. A burst at a low rate lasts until
// it has ten packets, enough for an arrival spread.
TEST(Probes, ProbeIsAShortBurst) {
  struct Case {
    const char* name;
    int64_t rate;
    int packets;   // written in all
    int lastTick;  // ms: the last tick that writes
  };
  const Case cases[] = {
      {"first probe at the ceiling", 14'000'000, 96, 15},
      {"twice a narrow link's estimate", 3'200'000, 22, 15},
      {"a low rate lasts for ten packets", 600'000, 10, 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto g = estimateGuard::New(clock, manualPacer());
    recordingTrack track;
    estimateGuard::probeRun run{clock.Now(), c.rate, 0};
    int lastTick = 0;
    for (auto t = 5ms; t < 550ms; t += 5ms) {
      const int before = track.packets();
      (void)g->probeTick(run, track, run.start + t);
      if (track.packets() > before) lastTick = static_cast<int>(t.count());
    }
    EXPECT_EQ(track.packets(), c.packets);
    EXPECT_EQ(lastTick, c.lastTick);
  }
}

// A probe of 8,000,000 bit/s from an estimate of 4,000,000, with `sent`
// padding packets recorded from sequence number 100.
struct ProbeRig {
  base::FakeClock clock;
  std::shared_ptr<estimateGuard> g = estimateGuard::New(clock, manualPacer());
  explicit ProbeRig(int sent) {
    lowerEstimate(*g, clock, 4'000'000);
    EXPECT_EQ(g->beginProbe(clock.Now(), 18'000'000, true), 8'000'000);
    for (int i = 0; i < sent; ++i) g->probeSent(static_cast<uint16_t>(100 + i), 275);
  }
};

// 275-byte packets arriving 244 us apart: about 9,000,000 bit/s.
constexpr int64_t kNineMbpsUs = 244;

TEST(Probes, JudgeProbe) {
  struct Case {
    const char* name;
    int sent, lost, arrived;
    bool congested;
    bool raised;
    std::chrono::milliseconds next = 4s;  // from the judging
  };
  const Case cases[] = {
      {"900 sent, 800 reported, 50 lost", 900, 50, 750, false, true, 500ms},
      {"only 400 reported", 900, 0, 400, false, false},
      {"80 of 800 lost", 800, 80, 720, false, false},
      {"one arrival", 900, 0, 1, false, false},
      {"congested", 900, 0, 900, true, false},
      {"nothing sent", 0, 0, 0, false, false},
      // Lost, or its feedback was: tried again after the first gap.
      {"900 sent, nothing reported", 900, 0, 0, false, false, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRig rig(c.sent);
    if (c.lost + c.arrived > 0) {
      rig.g->noteFeedback(feedbackLostThenArrived(100, c.lost, c.arrived, kNineMbpsUs), rig.clock.Now());
    }
    if (c.congested) {
      rig.g->watchOveruse([] { return true; });
      rig.g->sampleProbeCongestion();
    }
    rig.g->endProbeSending();
    auto t = rig.clock.Now() + 550ms;
    auto [e, raised] = rig.g->judgeProbe(t);
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(e, c.raised ? 6'800'000 : 4'000'000);
    EXPECT_EQ(rig.g->probeNext(), t + c.next);
    EXPECT_EQ(rig.g->probeGap(), c.next == 4s ? 4s : 2s);
    EXPECT_FALSE(rig.g->probing());
    EXPECT_EQ(rig.g->bucket()->TargetBitrate(), (c.raised ? 6'800'000 : 4'000'000) * 5 / 3);
  }
}

// A probe the link could not carry: what arrived is the link's rate, and an
// estimate above it comes down to it, though not below the controller's.
TEST(Probes, OverranProbeLowersTheEstimateToWhatArrived) {
  // 275-byte packets arriving 1100 us apart: 2,000,000 bit/s.
  constexpr int64_t kTwoMbpsUs = 1100;
  struct Case {
    const char* name;
    int lost, arrived;
    bool congested;
    int64_t controller, want;
  };
  const Case cases[] = {
      {"two thirds lost", 600, 300, false, 1'000'000, 1'700'000},
      {"congested, nothing lost", 0, 900, true, 1'000'000, 1'700'000},
      {"the controller is higher", 600, 300, false, 3'000'000, 3'000'000},
      {"too few arrivals to tell", 890, 9, false, 1'000'000, 4'000'000},
      // A burst into a link already full of media: 52 lost, 15 arrived.
      {"a short burst mostly lost", 52, 15, false, 1'000'000, 1'700'000},
      {"neither congested nor lossy", 0, 900, false, 1'000'000, 4'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRig rig(900);
    rig.g->setTargetBitrate(c.controller);
    rig.g->noteFeedback(feedbackLostThenArrived(100, c.lost, c.arrived, kTwoMbpsUs), rig.clock.Now());
    if (c.congested) {
      rig.g->watchOveruse([] { return true; });
      rig.g->sampleProbeCongestion();
    }
    rig.g->endProbeSending();
    auto t = rig.clock.Now() + 550ms;
    auto [e, changed] = rig.g->judgeProbe(t);
    EXPECT_EQ(changed, c.want != 4'000'000);
    EXPECT_NEAR(static_cast<double>(e), static_cast<double>(c.want), 20'000);
    EXPECT_EQ(rig.g->estimate(), e);
    EXPECT_EQ(rig.g->probeNext(), t + 4s);  // a failure all the same
    EXPECT_EQ(rig.g->bucket()->TargetBitrate(), std::max(c.controller, e) * 5 / 3);
  }
}

TEST(Probes, LostFirstThenArrivedCounts) {
  ProbeRig rig(900);
  rig.g->noteFeedback(feedbackLostThenArrived(100, 800, 0, kNineMbpsUs), rig.clock.Now());
  rig.g->noteFeedback(feedbackLostThenArrived(100, 0, 800, kNineMbpsUs), rig.clock.Now() + 100ms);
  // A later "lost" does not undo an arrival.
  rig.g->noteFeedback(feedbackLostThenArrived(100, 800, 0, kNineMbpsUs), rig.clock.Now() + 200ms);
  auto [e, raised] = rig.g->judgeProbe(rig.clock.Now() + 550ms);
  EXPECT_TRUE(raised);
  EXPECT_EQ(e, 6'800'000);
}

TEST(Probes, FailuresDoubleTheGapUpTo30Seconds) {
  base::FakeClock clock;
  auto g = estimateGuard::New(clock, manualPacer());
  lowerEstimate(*g, clock, 4'000'000);
  std::vector<std::chrono::seconds> gaps;
  for (int i = 0; i < 5; ++i) {
    auto now = g->probeNext() > clock.Now() ? g->probeNext() : clock.Now();
    ASSERT_EQ(g->beginProbe(now, 18'000'000, true), 8'000'000);
    auto [e, raised] = g->judgeProbe(now + 550ms);  // nothing reported
    ASSERT_FALSE(raised);
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(g->probeGap()));
    EXPECT_EQ(g->probeNext(), now + 550ms + g->probeGap());
  }
  EXPECT_EQ(gaps, (std::vector<std::chrono::seconds>{4s, 8s, 16s, 30s, 30s}));
  // A target above the estimate resets the gap, not the next start.
  auto next = g->probeNext();
  g->update(5'000'000, clock.Now());
  EXPECT_EQ(g->probeGap(), 2s);
  EXPECT_EQ(g->probeNext(), next);
}

TEST(Probes, ReceivedRate) {
  EXPECT_EQ(estimateGuard::receivedRate({}), 0);
  EXPECT_EQ(estimateGuard::receivedRate({{1000, 275}}), 0);
  EXPECT_EQ(estimateGuard::receivedRate({{1000, 275}, {1000, 275}}), 0);  // no span
  // Unsorted; the first arrival's bytes do not count.
  EXPECT_EQ(estimateGuard::receivedRate({{3000, 100}, {1000, 999}, {2000, 150}}), 8 * 250 * 500);
}

TEST(Probes, RaisedEstimateIsPublishedOnceThereIsAPublisher) {
  recordingTrack track;
  for (bool withPublisher : {false, true}) {
    SCOPED_TRACE(withPublisher ? "publisher" : "none yet");
    ProbeRig rig(900);
    std::vector<int64_t> published;
    if (withPublisher) rig.g->setPublish([&](int64_t e) { published.push_back(e); });
    rig.g->noteFeedback(feedbackLostThenArrived(100, 0, 900, kNineMbpsUs), rig.clock.Now());
    estimateGuard::probeRun run{rig.clock.Now(), 8'000'000, 0};
    EXPECT_TRUE(rig.g->probeTick(run, track, run.start + 550ms));
    EXPECT_EQ(rig.g->estimate(), 6'800'000);
    EXPECT_EQ(published, withPublisher ? std::vector<int64_t>{6'800'000} : std::vector<int64_t>{});
  }
}

// The task wakes for the next probe's start, not every 100 ms of the gap.
TEST(Probes, ProbeTaskSleepsThroughTheGap) {
  rtc::testing::CountingClock clock;
  auto g = estimateGuard::New(clock, manualPacer());
  auto track = std::make_shared<recordingTrack>();
  g->probeWith(track, [] { return int64_t{18'000'000}; });
  doneSignal done;
  std::jthread task([&] { g->runProbes(done); });
  struct closeOnExit {
    doneSignal& done;
    ~closeOnExit() { done.Close(); }  // before the task is joined
  } closer{done};
  ASSERT_TRUE(rtc::testing::WaitFor([&] { return clock.Waits() > 0; }));
  ASSERT_TRUE(clock.Step(100ms));  // the first probe starts
  for (int i = 0; i < 110; ++i) ASSERT_TRUE(clock.Step(5ms));
  ASSERT_FALSE(g->probing());  // judged: nothing reported, the gap doubled
  ASSERT_EQ(g->probeGap(), 4s);
  const int padded = track->packets();
  const int waits = clock.Waits();
  while (clock.Now() + 100ms < g->probeNext()) ASSERT_TRUE(clock.Step(100ms));
  EXPECT_LE(clock.Waits() - waits, 2);
  EXPECT_EQ(track->packets(), padded);
  ASSERT_TRUE(clock.Step(100ms));  // the next probe starts at its time
  EXPECT_TRUE(base::Eventually([&] { return g->probing(); }));
}

TEST(Probes, ProbeTaskEndingMidProbeClearsIt) {
  base::FakeClock clock;
  auto g = estimateGuard::New(clock, manualPacer());
  lowerEstimate(*g, clock, 4'000'000);
  auto track = std::make_shared<recordingTrack>();
  g->probeWith(track, [] { return int64_t{18'000'000}; });
  doneSignal done;
  std::jthread task([&] { g->runProbes(done); });
  // The task starts a probe at its first 100 ms tick and pads every 5 ms.
  stepUntilPadded(clock, *track);
  ASSERT_GT(track->packets(), 0);
  EXPECT_TRUE(g->probing());
  EXPECT_EQ(g->bucket()->TargetBitrate(), 13'333'333);
  done.Close();
  task.join();
  EXPECT_FALSE(g->probing());
  EXPECT_EQ(g->bucket()->TargetBitrate(), 6'666'666);
  // So the next estimator's task may probe again.
  EXPECT_EQ(g->beginProbe(clock.Now(), 18'000'000, true), 8'000'000);
}

TEST(Probes, ClosingTheGuardEndsTheProbeUnderWay) {
  base::FakeClock clock;
  auto g = estimateGuard::New(clock, manualPacer());
  rtc::MediaEngine engine;
  rtc::InterceptorRegistry registry;
  ASSERT_FALSE(g->Register(engine, registry));
  // Building a chain makes the estimator, and with it the probe task.
  auto chain = registry.Build(clock);
  ASSERT_TRUE(chain.ok()) << chain.error().Text();
  lowerEstimate(*g, clock, 4'000'000);
  auto track = std::make_shared<recordingTrack>();
  g->probeWith(std::shared_ptr<paddingTrack>(track), [] { return int64_t{18'000'000}; });
  stepUntilPadded(clock, *track);
  ASSERT_GT(track->packets(), 0);
  ASSERT_TRUE(g->probing());
  // The session's Stop: the probe ends unjudged, though the peer connection
  // (and its estimator) may close only later.
  g->close();
  EXPECT_TRUE(base::Eventually([&] { return !g->probing(); }));
  EXPECT_EQ(g->estimate(), 4'000'000);
  (void)(*chain)->Close();
}

TEST(Probes, UnboundVideoTrackGivesNoMediaAndRefusesPadding) {
  base::FakeClock clock;
  auto padding = paddingTrackOf(std::make_shared<videoTrack>(clock));
  EXPECT_FALSE(padding->hasMedia());
  EXPECT_TRUE(padding->WritePadding(3));
}

}  // namespace
}  // namespace session
