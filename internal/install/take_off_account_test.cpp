#include "internal/install/take_off_account.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace install {
namespace {

// Moves the clock one poll ahead each time the previous poll was answered,
// so fake time follows the asks whatever the machine's load.
class Ticker {
 public:
  explicit Ticker(base::FakeClock& clock)
      : thread_([this, &clock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            int seen = asks;
            clock.Advance(kTakeOffPoll);
            while (asks == seen && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  std::atomic<int> asks{0};

 private:
  std::jthread thread_;
};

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
    base::FakeClock clock;
    std::vector<std::string> asked;
    Ticker ticker(clock);
    takeOffAccount(
        [&](const std::string& command) {
          asked.push_back(command);
          ++ticker.asks;
          return c.answers[std::min(asked.size(), c.answers.size()) - 1];
        },
        clock);
    EXPECT_EQ(asked, c.want);
  }
}

TEST(TakeOffAccountTest, StopsFollowingAWorkingAgentAfterAMinute) {
  base::FakeClock clock;
  auto start = clock.Now();
  Ticker ticker(clock);
  takeOffAccount(
      [&](const std::string&) {
        ++ticker.asks;
        return std::optional<AgentStatus>(AgentStatus{true, true});
      },
      clock);
  EXPECT_GE(clock.Now() - start, kTakeOffWait);
  // "status", "remove", then one "status" per poll of the minute.
  EXPECT_LE(ticker.asks, 2 + 120 + 1);
}

}  // namespace
}  // namespace install
