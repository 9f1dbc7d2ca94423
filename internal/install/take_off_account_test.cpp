/*
 * Runs takeOffAccount against scripted answers and a clock that jumps ahead instead of waiting.
 * The first test compares the exact sequence of commands sent; the second has an agent that never
 * finishes and checks when the asking stops.
 */
#include "internal/install/take_off_account.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace install {
namespace {

struct Case {
  const char* name;
  std::vector<std::optional<AgentStatus>> answers;  // in order; the last repeats
  std::vector<std::string> want;
};

TEST(TakeOffAccountTest, AsksRemoveOnlyWhenEnrolledAndFollowsTheWork) {
  const AgentStatus enrolled{true, false}, working{false, true}, idle{false, false};
  const Case cases[] = {
      {"no agent", {std::nullopt}, {"status"}},
      {"not enrolled", {idle}, {"status"}},
      {"enrolled, done at once", {enrolled, idle}, {"status", "remove"}},
      {"enrolled, works twice", {enrolled, working, working, idle}, {"status", "remove", "status", "status"}},
      {"agent gone while working", {enrolled, working, std::nullopt}, {"status", "remove", "status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::JumpingClock clock;
    std::vector<std::string> asked;
    takeOffAccount(
        [&](const std::string& command) {
          asked.push_back(command);
          // The command is already recorded, so the first ask reads index 0.
          return c.answers[std::min(asked.size(), c.answers.size()) - 1];
        },
        clock);
    EXPECT_EQ(asked, c.want);
  }
}

TEST(TakeOffAccountTest, StopsFollowingAWorkingAgentAfterAMinute) {
  base::JumpingClock clock;
  auto start = clock.Now();
  int asks = 0;
  takeOffAccount(
      [&](const std::string&) {
        ++asks;
        // Still enrolled in each answer, yet "remove" must go out once: the loop looks at working
        // alone.
        return std::optional<AgentStatus>(AgentStatus{true, true});
      },
      clock);
  EXPECT_EQ(clock.Now() - start, kTakeOffWait);
  // "status", "remove", then one "status" per poll of the minute.
  EXPECT_EQ(asks, 2 + kTakeOffWait / kTakeOffPoll);
}

}  // namespace
}  // namespace install
