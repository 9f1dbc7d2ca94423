#include "internal/agent/loop.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace agent {
namespace {

using namespace std::chrono_literals;

class LoopTest : public ::testing::Test {
 protected:
  ~LoopTest() override {
    loop.Stop();
    if (runner.joinable()) runner.join();
  }
  void Start() {
    runner = std::jthread([this] { loop.Run(); });
  }
  // Returns once every timer due at the clock's present moment has fired and
  // its run has finished: timers fire in deadline order and a zero delay is
  // due now, after all of them.
  void Settle() {
    std::promise<void> p;
    loop.After(0ns, [&] { p.set_value(); });
    ASSERT_EQ(p.get_future().wait_for(10s), std::future_status::ready);
  }
  // Waits in real time for the timer thread to notice an Advance; only used
  // where the outcome is the same whether or not it noticed.
  static void LetTimerThreadRun() { std::this_thread::sleep_for(30ms); }

  base::FakeClock clock;
  Loop loop{clock};
  std::jthread runner;
};

TEST_F(LoopTest, RunsPostsFromManyThreadsEachInOrder) {
  constexpr int kThreads = 4, kPosts = 1000;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the loop
  std::latch go(kThreads);
  std::vector<std::jthread> posters;
  for (int t = 0; t < kThreads; t++) {
    posters.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kPosts; i++) loop.Post([&, t, i] { seen[t].push_back(i); });
    });
  }
  Start();
  posters.clear();  // joins
  ASSERT_EQ(loop.Call([] {}), CallResult::kRan);
  for (int t = 0; t < kThreads; t++) {
    ASSERT_EQ(seen[t].size(), size_t{kPosts});
    for (int i = 0; i < kPosts; i++) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST_F(LoopTest, PostsMadeBeforeRunRunInOrderAndPostFromClosureGoesLast) {
  std::vector<int> order;
  for (int i = 0; i < 1000; i++) {
    loop.Post([&, i] {
      order.push_back(i);
      if (i == 0) {
        loop.Post([&] {
          order.push_back(-1);
          loop.Stop();
        });
      }
    });
  }
  loop.Run();
  ASSERT_EQ(order.size(), 1001u);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(order[i], i);
  EXPECT_EQ(order.back(), -1);
}

TEST_F(LoopTest, StopInsideClosureFinishesItAndDropsTheRest) {
  bool finished = false, next = false;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  loop.Post([&] {
    loop.Stop();
    finished = true;
  });
  loop.Post([&, held] { next = true; });
  held.reset();
  loop.Run();  // returns
  EXPECT_TRUE(finished);
  EXPECT_FALSE(next);
  EXPECT_TRUE(watch.expired()) << "dropped closures must be released";
  EXPECT_TRUE(loop.Stopped());
}

TEST_F(LoopTest, PostAfterStopReleasesTheClosureAtOnce) {
  loop.Stop();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  loop.Post([held] {});
  held.reset();
  EXPECT_TRUE(watch.expired());
  loop.Run();  // returns at once
}

TEST_F(LoopTest, CallFromOtherThreadsReturnsAfterTheClosure) {
  Start();
  std::vector<std::jthread> callers;
  std::atomic<int> ran{0};
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        int value = 0;  // captured by reference: must be written before Call returns
        ASSERT_EQ(loop.Call([&] { value = 7; }), CallResult::kRan);
        ASSERT_EQ(value, 7);
        ran++;
      }
    });
  }
  callers.clear();
  EXPECT_EQ(ran, 800);
}

TEST_F(LoopTest, CallAfterStopReturnsAtOnceWithoutRunning) {
  Start();
  loop.Stop();
  bool ran = false;
  EXPECT_EQ(loop.Call([&] { ran = true; }), CallResult::kStopped);
  runner.join();
  EXPECT_FALSE(ran);
}

TEST_F(LoopTest, CallWaitsForItsClosureWhenTheClosureStopsTheLoop) {
  Start();
  std::atomic<bool> ended{false};
  EXPECT_EQ(loop.Call([&] {
    loop.Stop();
    std::this_thread::sleep_for(20ms);  // widen the window in which Call could return early
    ended = true;
  }),
            CallResult::kRan);
  EXPECT_TRUE(ended);
}

TEST_F(LoopTest, CallWaitsForItsClosureWhenAnotherThreadStopsTheLoop) {
  Start();
  std::latch inside(1), stopped(1);
  std::jthread stopper([&] {
    inside.wait();
    loop.Stop();
    stopped.count_down();
  });
  std::atomic<bool> ended{false};
  EXPECT_EQ(loop.Call([&] {
    inside.count_down();
    stopped.wait();
    std::this_thread::sleep_for(10ms);
    ended = true;
  }),
            CallResult::kRan);
  EXPECT_TRUE(ended);
}

TEST_F(LoopTest, CallBlockedBehindAnotherClosureIsAbandonedByStop) {
  Start();
  std::latch blocking(1), release(1);
  loop.Post([&] {
    blocking.count_down();
    release.wait();
  });
  blocking.wait();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    loop.Stop();
  });
  bool ran = false;
  EXPECT_EQ(loop.Call([&] { ran = true; }), CallResult::kStopped);
  release.count_down();
  runner.join();
  EXPECT_FALSE(ran);
}

// Stop at arbitrary moments: whatever Call reports must be true, and a
// closure must never still be running after Call returned.
TEST(LoopRaceTest, CallRacingStopNeverReturnsDuringTheClosure) {
  for (int round = 0; round < 200; round++) {
    base::FakeClock clock;
    Loop loop(clock);
    std::jthread runner([&] { loop.Run(); });
    std::atomic<int> phase{0};  // 0 not begun, 1 running, 2 ended
    std::jthread stopper([&] {
      for (int i = 0; i < round % 7; i++) std::this_thread::yield();
      loop.Stop();
    });
    CallResult r = loop.Call([&] {
      phase = 1;
      for (int i = 0; i < round % 5; i++) std::this_thread::yield();
      phase = 2;
    });
    int seen = phase.load();
    stopper.join();
    runner.join();
    if (r == CallResult::kRan) {
      ASSERT_EQ(seen, 2) << "round " << round;
    } else {
      ASSERT_EQ(seen, 0) << "round " << round;
      ASSERT_EQ(phase.load(), 0) << "an abandoned closure ran later, round " << round;
    }
  }
}

TEST_F(LoopTest, AfterRunsOnceWhenItsDelayHasPassed) {
  Start();
  std::atomic<int> runs{0};
  loop.After(5s, [&] { runs++; });
  clock.Advance(4999ms);
  Settle();
  EXPECT_EQ(runs, 0);
  clock.Advance(1ms);
  Settle();
  EXPECT_EQ(runs, 1);
  clock.Advance(1h);
  Settle();
  EXPECT_EQ(runs, 1);
}

TEST_F(LoopTest, AfterCancelledBeforeItFiresNeverRuns) {
  Start();
  std::atomic<int> runs{0};
  auto cancel = loop.After(1s, [&] { runs++; });
  cancel();
  cancel();  // harmless
  clock.Advance(2s);
  Settle();
  EXPECT_EQ(runs, 0);
}

TEST_F(LoopTest, AfterCancelledOnTheLoopAfterItFiredDoesNotRun) {
  Start();
  std::atomic<int> runs{0};
  std::function<void()> cancel = loop.After(1s, [&] { runs++; });
  // Hold the loop while the timer fires and posts its run, then cancel from
  // the loop before that run is reached.
  ASSERT_EQ(CallResult::kRan, loop.Call([&] {
    clock.Advance(1s);
    LetTimerThreadRun();
    cancel();
  }));
  Settle();
  EXPECT_EQ(runs, 0);
}

TEST_F(LoopTest, AfterReleasesItsClosureOnceRunOrCancelled) {
  Start();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto cancelA = loop.After(1s, [held] {});
  auto cancelB = loop.After(1h, [held] {});
  held.reset();
  clock.Advance(1s);
  Settle();
  EXPECT_FALSE(watch.expired());  // B still holds it
  cancelB();
  EXPECT_TRUE(watch.expired());
}

TEST_F(LoopTest, EveryTicksOnePeriodApartWithoutBuildUp) {
  Start();
  std::atomic<int> runs{0};
  auto stop = loop.Every(10s, [&] { runs++; });
  Settle();
  EXPECT_EQ(runs, 0) << "no run at once";
  clock.Advance(10s);
  Settle();
  EXPECT_EQ(runs, 1);
  clock.Advance(100s);  // ten periods missed at once
  Settle();
  EXPECT_EQ(runs, 2);
  clock.Advance(9s);  // the schedule kept its phase: next tick at 120s
  Settle();
  EXPECT_EQ(runs, 2);
  clock.Advance(1s);
  Settle();
  EXPECT_EQ(runs, 3);
  stop();
  stop();  // harmless
  clock.Advance(50s);
  Settle();
  EXPECT_EQ(runs, 3);
}

TEST_F(LoopTest, EveryDropsTicksWhileItsRunIsStillQueued) {
  Start();
  std::atomic<int> runs{0};
  auto stop = loop.Every(1s, [&] { runs++; });
  ASSERT_EQ(CallResult::kRan, loop.Call([&] {
    for (int i = 0; i < 5; i++) {
      clock.Advance(1s);
      LetTimerThreadRun();
    }
  }));
  Settle();
  EXPECT_EQ(runs, 1);
  stop();
}

// Unlike After's cancel, Every's stop leaves a run that is already queued:
// that run still runs, and none is queued after the stop.
TEST_F(LoopTest, EveryStoppedAfterATickWasQueuedStillRunsIt) {
  Start();
  std::atomic<int> runs{0};
  std::function<void()> stop = loop.Every(1s, [&] { runs++; });
  std::jthread other;
  ASSERT_EQ(CallResult::kRan, loop.Call([&] {
    clock.Advance(1s);
    LetTimerThreadRun();
    other = std::jthread([&] { stop(); });  // from another thread, while the tick waits
    other.join();
  }));
  Settle();
  EXPECT_EQ(runs, 1);
  clock.Advance(5s);
  Settle();
  EXPECT_EQ(runs, 1) << "nothing after the stop";
}

TEST_F(LoopTest, TimersNeverRunAfterStop) {
  Start();
  std::atomic<int> runs{0};
  loop.After(1s, [&] { runs++; });
  auto stop = loop.Every(1s, [&] { runs++; });
  loop.Stop();
  runner.join();
  loop.After(0s, [&] { runs++; });
  clock.Advance(5s);
  LetTimerThreadRun();
  EXPECT_EQ(runs, 0);
  stop();
}

TEST(LoopClockTest, TimersFollowTheRealClock) {
  Loop loop;
  std::jthread runner([&] { loop.Run(); });
  std::promise<void> fired;
  loop.After(5ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  loop.Stop();
}

}  // namespace
}  // namespace agent
