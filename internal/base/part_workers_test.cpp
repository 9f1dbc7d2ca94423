/*
 * Runs PartWorkers with start functions that count or refuse threads, and records which thread
 * each part ran on. Comparing those ids with the caller's shows where the work went. The counters
 * are global because Start is a plain function pointer and can carry no state, so each test resets
 * the one it uses.
 */
#include "internal/base/part_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

std::atomic<int> gStarts{0};
int countingStart(pthread_t* t, void* (*run)(void*), void* arg) {
  gStarts++;
  return pthread_create(t, nullptr, run, arg);
}
// Every other thread fails to start.
std::atomic<int> gTries{0};
int halfFailingStart(pthread_t* t, void* (*run)(void*), void* arg) {
  if (gTries++ % 2) return EAGAIN;
  return pthread_create(t, nullptr, run, arg);
}

TEST(PartWorkersTest, EveryPartRunsOnceAJobOnThreadsStartedOnce) {
  gStarts = 0;
  PartWorkers workers(4, countingStart);
  EXPECT_EQ(workers.Parts(), 4);
  EXPECT_EQ(gStarts.load(), 3);
  for (int job = 0; job < 300; ++job) {
    const int n = job % 7;  // 0 to 6: fewer parts than threads, and more
    SCOPED_TRACE(n);
    // The extra slot keeps both vectors non-empty when n is 0.
    std::vector<std::atomic<int>> runs(size_t(n) + 1);
    std::vector<std::thread::id> on(size_t(n) + 1);
    workers.Run(n, [&](int p) {
      runs[size_t(p)]++;
      on[size_t(p)] = std::this_thread::get_id();
    });
    for (int p = 0; p < n; ++p) ASSERT_EQ(runs[size_t(p)].load(), 1) << "part " << p;
    if (n > 0) { EXPECT_EQ(on[0], std::this_thread::get_id()); }
    std::set<std::thread::id> threads;
    // For n = 6, parts 1 to 3 must show three different threads, and parts 4 and 5 the caller. For
    // n = 0 the expected count is held at 0.
    for (int p = 1; p < std::min(n, 4); ++p) threads.insert(on[size_t(p)]);
    EXPECT_EQ(threads.size(), size_t(std::max(std::min(n, 4) - 1, 0)));
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
    for (int p = 4; p < n; ++p) EXPECT_EQ(on[size_t(p)], std::this_thread::get_id());
  }
  EXPECT_EQ(gStarts.load(), 3);  // none per job
}

TEST(PartWorkersTest, APartWhoseThreadDidNotStartRunsOnTheCaller) {
  gTries = 0;
  // Tries 0 to 3 belong to parts 1 to 4, and the odd tries, 1 and 3, fail.
  PartWorkers workers(5, halfFailingStart);  // parts 2 and 4 have no thread
  std::vector<std::thread::id> on(5);
  workers.Run(5, [&](int p) { on[size_t(p)] = std::this_thread::get_id(); });
  const std::thread::id me = std::this_thread::get_id();
  EXPECT_EQ(on[0], me);
  EXPECT_NE(on[1], me);
  EXPECT_EQ(on[2], me);
  EXPECT_NE(on[3], me);
  EXPECT_EQ(on[4], me);
}

TEST(PartWorkersTest, Limits) {
  gStarts = 0;
  {
    PartWorkers one(1, countingStart), none(0, countingStart), many(40, countingStart);
    EXPECT_EQ(one.Parts(), 1);
    EXPECT_EQ(none.Parts(), 1);
    EXPECT_EQ(many.Parts(), PartWorkers::kMostParts);
    int ran = 0;
    // With no kept threads all three parts run on the caller, so a plain int is enough.
    one.Run(3, [&](int) { ran++; });
    EXPECT_EQ(ran, 3);
  }
  EXPECT_EQ(gStarts.load(), PartWorkers::kMostParts - 1);
}

}  // namespace
}  // namespace base
