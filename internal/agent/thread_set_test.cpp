#include "internal/agent/thread_set.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "internal/base/testing.h"

namespace agent {
namespace {

// A session balloon per start and per end, for months: finished threads are
// joined as new ones start, so only the ones still running are held.
TEST(ThreadSet, FinishedThreadsDoNotPileUp) {
  ThreadSet set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; i++) {
    set.Start([&] { ran++; });
    ASSERT_TRUE(base::Eventually([&] { return ran == i + 1; }));
  }
  // Each start joins everything that had finished before it.
  EXPECT_LE(set.Size(), 2u);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  for (int i = 0; i < 3; i++) {
    set.Start([&] {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
    });
  }
  EXPECT_GE(set.Size(), 3u) << "running threads are kept";
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  set.JoinAll();
  EXPECT_EQ(set.Size(), 0u);
}

// A thread of the set may start another (an answered question that shows a
// warning box); joining waits for both.
TEST(ThreadSet, JoinAllWaitsForThreadsStartedFromTheSet) {
  std::atomic<bool> inner{false};
  {
    ThreadSet set;
    set.Start([&] {
      std::this_thread::yield();
      set.Start([&] { inner = true; });
    });
  }
  EXPECT_TRUE(inner);
}

}  // namespace
}  // namespace agent
