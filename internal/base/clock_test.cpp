#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Each sleeper reads the time only when it starts its wait, which the test
// cannot see; moving the clock before that read would leave it waiting on.
TEST(FakeClock, AwaitWaitingLetsEachMoveReachTheWaitsUnderWay) {
  base::FakeClock clock;
  std::atomic<int> woken{0};
  std::vector<std::jthread> sleepers;
  for (int i = 0; i < 2; i++) {
    sleepers.emplace_back([&] {
      for (int round = 0; round < 3; round++) {
        base::SleepOn(clock, 1s);
        woken++;
      }
    });
  }
  for (int round = 1; round <= 3; round++) {
    // A wait the last move ended no longer counts, so this sees both
    // sleepers' next waits.
    ASSERT_TRUE(clock.AwaitWaiting(2));
    clock.Advance(1s);
    while (woken < 2 * round) std::this_thread::yield();
  }
  sleepers.clear();
  EXPECT_EQ(woken, 6);
}

TEST(JumpingClock, AWaitEndsAtItsDeadlineWithoutAnotherThread) {
  base::JumpingClock clock;
  const base::SteadyTime start = clock.Now();
  base::SleepOn(clock, 90s);
  EXPECT_EQ(clock.Now() - start, 90s);
}

}  // namespace
