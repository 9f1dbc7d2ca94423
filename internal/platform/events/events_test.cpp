/*
 * Runs the real named semaphores: one event set from a forked child, the two reset kinds, and how
 * names are escaped and disappear. Names carry the process id, so parallel runs don't collide.
 */
#include "internal/platform/events/events.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::events {
namespace {

std::string uniqueName(const char* what) { return std::string("Global\\test-") + what + "-" + std::to_string(getpid()); }

TEST(EventsTest, AnotherProcessSetsTheEvent) {
  std::string name = uniqueName("stop");
  auto stop = Default().Create(name, true);
  ASSERT_TRUE(stop.ok()) << stop.error().Text();
  EXPECT_FALSE(*(*stop)->Wait(std::chrono::milliseconds(0)));
  pid_t child = fork();
  // The child leaves by _exit, which skips destructors; its copy of `stop` would otherwise remove
  // the name as its owner.
  if (child == 0) {
    auto ev = Default().Open(name);
    _exit(ev.ok() && !(*ev)->Set() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Manual reset: it stays set for every waiter.
  EXPECT_TRUE(*(*stop)->Wait(std::chrono::seconds(10)));
  EXPECT_TRUE(*(*stop)->Wait(std::chrono::milliseconds(0)));
}

TEST(EventsTest, AutoResetIsConsumedAndSetTwiceCountsOnce) {
  auto ev = Default().Create(uniqueName("auto"), false);
  ASSERT_TRUE(ev.ok());
  ASSERT_FALSE((*ev)->Set());
  // The second Set finds the count at 1 and adds nothing, so just one wait succeeds.
  ASSERT_FALSE((*ev)->Set());
  EXPECT_TRUE(*(*ev)->Wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(*(*ev)->Wait(std::chrono::milliseconds(0)));
}

TEST(EventsTest, NamesAndLifetime) {
  std::string name = uniqueName("gone");
  EXPECT_TRUE(Default().Open(name).error() == ErrNotFound);
  {
    auto ev = Default().Create(name, true);
    ASSERT_TRUE(ev.ok());
    EXPECT_FALSE(Default().Create(name, true).ok()) << "a name is made once";
    EXPECT_TRUE(Default().Open(name).ok());
  }
  EXPECT_TRUE(Default().Open(name).error() == ErrNotFound) << "gone with its creator";

  EXPECT_FALSE(SemaphoreName("").ok());
  // Each backslash becomes three characters, so the name is 11 + 300 = 311 long, over the limit of
  // 240.
  EXPECT_FALSE(SemaphoreName(std::string(100, '\\')).ok());
  EXPECT_EQ(*SemaphoreName("Global\\a/b"), "/tavilo-ev.Global%5Ca%2Fb");
}

}  // namespace
}  // namespace platform::events
