/*
 * Drives OwnerTimers with a fake clock, so a due time is reached only through Advance, while the
 * work itself still runs on the timers' own thread. Results are therefore awaited with
 * base::Eventually, and the absence of a result is checked by letting a 50 ms wait run out.
 */
#include "internal/agent/userdata_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "internal/base/testing.h"

namespace agent {
namespace {

TEST(TimersTest, RunsInDueOrderOnlyOnceTheClockGetsThere) {
  base::FakeClock clock;
  OwnerTimers timers(clock);
  std::mutex mu;
  std::vector<int> ran;
  auto add = [&](int v) {
    return [&, v] {
      std::lock_guard l(mu);
      ran.push_back(v);
    };
  };
  auto seen = [&] {
    std::lock_guard l(mu);
    return ran;
  };
  (void)timers.After(std::chrono::milliseconds(200), add(2));
  (void)timers.After(std::chrono::milliseconds(100), add(1));
  // Due between the other two: if the cancel failed, 9 would turn up in the list and the final
  // comparison with {1, 2} would not hold.
  std::function<void()> cancel = timers.After(std::chrono::milliseconds(150), add(9));
  cancel();
  clock.Advance(std::chrono::milliseconds(99));
  // Nothing is due yet: give the thread a moment to misbehave.
  EXPECT_FALSE(base::Eventually([&] { return !seen().empty(); }, std::chrono::milliseconds(50)));
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(base::Eventually([&] { return seen().size() == 1; }));
  clock.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(base::Eventually([&] { return seen().size() == 2; }));
  EXPECT_EQ(seen(), (std::vector<int>{1, 2}));
}

TEST(TimersTest, RefusesWorkPastItsBound) {
  base::FakeClock clock;
  OwnerTimers timers(clock);
  std::atomic<int> ran{0};
  // One call more than the bound: 1025 are made, and exactly 1024 may run.
  for (size_t i = 0; i < OwnerTimers::kMaxPending + 1; i++) {
    (void)timers.After(std::chrono::seconds(1), [&] { ran++; });
  }
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(base::Eventually([&] { return ran.load() == static_cast<int>(OwnerTimers::kMaxPending); }));
  EXPECT_FALSE(base::Eventually([&] { return ran.load() > static_cast<int>(OwnerTimers::kMaxPending); },
                                std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace agent
