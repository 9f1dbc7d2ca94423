/*
 * Runs the update command with each dependency replaced: a scripted list of states stands for the
 * state file, and a clock that jumps stands for real waiting. The tests compare the exit code,
 * both output texts, the control codes sent and the number of reads.
 */
#include "internal/autoupdate/update_command.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/base/version.h"

namespace autoupdate {
namespace {

using namespace std::chrono;

class UpdateCommandTest : public ::testing::Test {
 protected:
  // The production name passes the command's first gate; tests of the gates change it or the
  // installed flag.
  UpdateCommandTest() {
    e.Name = "production";
    e.AppName = "Tavilo";
    e.dir = "tavilo";
  }
  int run() {
    return checkForUpdates(e, {.clock = &clock,
                               .control =
                                   [this](uint32_t code) {
                                     codes.push_back(code);
                                     return controlError;
                                   },
                               .readState =
                                   [this] {
                                     ++reads;
                                     // Each read takes the next state until one is left, and that
                                     // one is then returned for good, like a file nobody rewrites.
                                     // With no states at all, a read gives the empty state.
                                     if (states.size() > 1) {
                                       datafolders::UpdateState s = states.front();
                                       states.pop_front();
                                       return s;
                                     }
                                     return states.empty() ? datafolders::UpdateState{} : states.front();
                                   },
                               .systemInstalled = [this] { return installed; },
                               .out = [this](std::string_view t) { out += t; },
                               .err = [this](std::string_view t) { err += t; }});
  }
  // Seconds count from the start of 2026, so a larger number means a later write.
  datafolders::UpdateState at(const char* state, int second, const char* version = "", const char* error = "") {
    return {state, version, error, sys_days{year{2026} / 1 / 1} + seconds(second)};
  }
  std::string head() { return std::string("Tavilo ") + base::Version() + "\n"; }

  env::Environment e;
  base::JumpingClock clock;
  std::vector<uint32_t> codes;
  base::Error controlError;
  std::deque<datafolders::UpdateState> states;  // read in turn; the last one stays
  int reads = 0;
  bool installed = true;
  std::string out, err;
};

TEST_F(UpdateCommandTest, CopiesThatDontUpdateSayWhyAndAskNothing) {
  e.Name = "local";
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(out, head() + "Local builds don't update themselves.\n");
  // Staging builds do update, so this run gets past the name gate and stops at the missing
  // installation instead.
  e.Name = "staging";
  installed = false;
  out.clear();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(out, head() + "This copy doesn't update itself. Install Tavilo to keep it up to date: " +
                     installCommand() + "\n");
  // Covers both runs above: neither sent a control code.
  EXPECT_TRUE(codes.empty());
  EXPECT_EQ(err, "");
}

TEST_F(UpdateCommandTest, PrintsTheFirstFinishedStateWrittenAfterTheRequest) {
  // The first read is the note, at second 10. The second has the same time and is skipped though
  // "ready" is a finished state; 20 and 30 are newer but unfinished; 40 is newer and finished, so
  // it is printed.
  states = {at("ready", 10, "0.1.50"),     // noted before the request
            at("ready", 10, "0.1.50"),     // not yet rewritten
            at("checking", 20),            // a check under way
            at("downloading", 30, "0.1.51"),
            at("failed", 40, "0.1.51", "the download doesn't match its manifest")};
  // A failed update is still an outcome, hence exit code 0.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(codes, std::vector<uint32_t>{129});
  EXPECT_EQ(out, head() + "Couldn't update: the download doesn't match its manifest. Tavilo tries again on its own.\n");
  EXPECT_EQ(err, "");
}

TEST_F(UpdateCommandTest, AnUnreachableServiceOrNoOutcomeInFiveMinutesFails) {
  // The error ends the command before its first poll, so only the version line reaches standard
  // output.
  controlError = base::Error::New("The service has not been started.");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(err, "Couldn't reach the Tavilo service: The service has not been started.\n");
  EXPECT_EQ(out, head());

  controlError = {};
  err.clear();
  states = {at("upToDate", 10, "0.1.49")};  // never written again
  reads = 0;
  auto started = clock.Now();
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(err, "The Tavilo service didn't finish checking for updates. It tries again on its own.\n");
  EXPECT_EQ(clock.Now() - started, minutes(5));
  // Five minutes hold 600 pauses of 500 ms, which gives 601 polls counting both ends; the note
  // taken before the request makes 602.
  EXPECT_EQ(reads, 2 + 5 * 60 * 2);  // the note, then one read every 500 ms and one at the end
}

}  // namespace
}  // namespace autoupdate
