#include "internal/consolewindows/proof_quota.h"

#include <gtest/gtest.h>

#include <vector>

namespace consolewindows {
namespace {

TEST(ProofQuota, BoundsEachAccountAndTheWhole) {
  ProofQuota q(2, 3);
  std::vector<std::unique_ptr<ProofQuota::Ticket>> held;
  held.push_back(q.Take(1000));
  held.push_back(q.Take(1000));
  EXPECT_FALSE(q.Take(1000)) << "a third from one account";
  held.push_back(q.Take(std::nullopt));  // an account the kernel could not name
  EXPECT_FALSE(q.Take(0)) << "past the whole";
  EXPECT_EQ(q.Waiting(), 3u);
  held.erase(held.begin());  // one of 1000's is proven or gone
  EXPECT_TRUE(q.Take(0));    // and its place is free again (given back at once)
  EXPECT_EQ(q.Waiting(), 2u);
}

TEST(ProofQuota, LogsEachAccountOnceAMinute) {
  base::FakeClock clock;
  ProofQuota q(1, 1, &clock);
  EXPECT_TRUE(q.MayLog(1000));
  EXPECT_FALSE(q.MayLog(1000));
  EXPECT_TRUE(q.MayLog(1001)) << "another account has its own minute";
  clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(q.MayLog(1000));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(q.MayLog(1000));
}

}  // namespace
}  // namespace consolewindows
