/*
 * Checks that cancels and deadlines reach a child through its parent and cut a Sleep short, using
 * real threads and the real clock.
 */
#include "internal/api/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace api {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, ChildEndsWithParent) {
  auto [parent, cancelParent] = Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithTimeout(1h);
  EXPECT_FALSE(child.Done());
  std::jthread t([c = cancelParent] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(base::Is(child.Sleep(1h), ErrCanceled));
  cancelChild();  // harmless after the fact
  EXPECT_TRUE(base::Is(parent.Err(), ErrCanceled));
}

TEST(ContextTest, DeadlineAndFullSleep) {
  auto [ctx, cancel] = Context::Background().WithTimeout(30ms);
  // Ends well inside the 30 ms, so it is a full wait; the one-hour sleep is clipped to the
  // deadline.
  EXPECT_FALSE(ctx.Sleep(1ms));
  EXPECT_TRUE(base::Is(ctx.Sleep(1h), ErrDeadlineExceeded));
  auto [child, c2] = ctx.WithCancel();
  EXPECT_TRUE(base::Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(Context::Background().Done());
}

}  // namespace
}  // namespace api
