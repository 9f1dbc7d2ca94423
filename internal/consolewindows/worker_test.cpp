/*
 * Checks a Worker's thread reuse, cancellation and shutdown through its Task handles, with plain
 * locals that the task writes and the test reads after the task has returned.
 */
#include "internal/consolewindows/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace consolewindows {
namespace {

TEST(Worker, RunsEachTaskOnOneThreadOfItsOwnAndGivesBackItsResult) {
  Worker w;
  std::thread::id first;
  for (int i = 0; i < 50; i++) {
    std::thread::id ran;
    Worker::Task task(w, [&, i](const std::atomic<bool>&) {
      ran = std::this_thread::get_id();
      return i % 2 == 0;
    });
    EXPECT_EQ(task.Wait(), i % 2 == 0);
    EXPECT_NE(ran, std::this_thread::get_id());
    if (i == 0) first = ran;
    EXPECT_EQ(ran, first) << "one thread for every task, kept between them";
  }
}

TEST(Worker, ATaskLeftWithoutWaitIsCancelledAndHasReturnedOnceItEnds) {
  Worker w;
  std::atomic<bool> started{false};
  bool returned = false;
  {
    // The loop in this task ends through cancellation alone, so leaving the block proves that the
    // destructor both cancels and waits.
    Worker::Task task(w, [&](const std::atomic<bool>& cancelled) {
      started = true;
      while (!cancelled.load()) std::this_thread::yield();
      returned = true;
      return true;
    });
    while (!started.load()) std::this_thread::yield();
  }
  EXPECT_TRUE(returned);
  // The next task is not cancelled.
  Worker::Task next(w, [](const std::atomic<bool>& cancelled) { return !cancelled.load(); });
  EXPECT_TRUE(next.Wait());
}

// The unused worker has no thread to join; the second one's sleeps on work_ until the destructor
// sets stopping_.
TEST(Worker, OneNeverUsedOrIdleEndsAtOnce) {
  { Worker unused; }
  Worker w;
  Worker::Task task(w, [](const std::atomic<bool>&) { return true; });
  EXPECT_TRUE(task.Wait());
}

}  // namespace
}  // namespace consolewindows
