// The built programs, run as a user would: exact output and exit codes.
#include <gtest/gtest.h>

#include "cmd/tavilo/cli_harness.h"
#include "internal/base/testing.h"

namespace tavilo {
namespace {

const char* kUsage =
    "Tavilo keeps this computer reachable from your browser.\n"
    "\n"
    "Usage:\n"
    "  tavilo-local                Show whether browsers can reach this computer\n"
    "  tavilo-local add [NAME]     Add this computer to your account\n"
    "  tavilo-local status         Show whether browsers can reach this computer\n"
    "  tavilo-local pause          Stop browsers from connecting until you resume\n"
    "  tavilo-local resume         Let browsers connect again\n"
    "  tavilo-local disconnect     End the session controlling this computer\n"
    "  tavilo-local verify CODE    Approve the browser showing this verification code\n"
    "  tavilo-local reconnect      Connect to Tavilo again, for example after another copy took over\n"
    "  tavilo-local keep-reachable on|off  Keep this computer from sleeping while Tavilo runs\n"
    "  tavilo-local allow-terminal on|off  Allow account browsers to open PowerShell as you\n"
    "  tavilo-local open-at-login on|off  Start Tavilo when you sign in to Windows\n"
    "  tavilo-local replace-key    Replace this computer's sign-in key\n"
    "  tavilo-local remove         Remove this computer from its account\n"
    "  tavilo-local report asked-to-install|unknown-account|unwanted-access\n"
    "                        Remove this computer and ask Tavilo to review the account\n"
    "  tavilo-local quit           Quit Tavilo (browsers can't connect until it runs again)\n"
    "  tavilo-local run            Run Tavilo in this terminal\n"
    "  tavilo-local update         Check for a newer version now (Tavilo updates itself)\n"
    "  tavilo-local version\n"
    "\n"
    "Tavilo shows the desktop of the person signed in to Windows, and its icon by\n"
    "the clock does everything this command does.\n";

// Every run gets folders of its own, so nothing touches the real profile.
class CliTest : public ::testing::Test {
 protected:
  ProgramRun Run(std::vector<std::string> args, ProgramInput in = {}, const char* program = TAVILO_CLI) {
    for (const char* v : {"LOCALAPPDATA", "USERPROFILE", "ProgramData", "ProgramFiles", "WINDIR"})
      in.env.emplace(v, tmp.Path(v));
    in.unset.push_back("TAVILO_SYSTEM");
    return RunProgram(program, args, in);
  }
  base::TempDir tmp;
};

struct Case {
  std::vector<std::string> args;
  std::string out, err;
  int code;
};

void Check(const Case& c, const ProgramRun& r) {
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.code, c.code);
}

std::string Trace(const std::vector<std::string>& args) {
  std::string s = "tavilo-local";
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

TEST_F(CliTest, HelpVersionAndUnknownWords) {
  const Case kCases[] = {
      {{"help"}, kUsage, "", 0},
      {{"-h"}, kUsage, "", 0},
      {{"--help"}, kUsage, "", 0},
      {{"version"}, "Tavilo Local 0.1.49 (local)\n", "", 0},
      {{"--version"}, "Tavilo Local 0.1.49 (local)\n", "", 0},
      {{"Help"}, "", kUsage, 2},
      {{"STATUS"}, "", kUsage, 2},
      {{"-v"}, "", kUsage, 2},
      {{""}, "", kUsage, 2},
      {{"frobnicate", "now"}, "", kUsage, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Trace(c.args));
    Check(c, Run(c.args));
  }
}

TEST_F(CliTest, WrongArgumentsPrintTheirUsageLine) {
  const std::string verify = "Use: tavilo-local verify CODE\n";
  const std::string report = "Say why: tavilo-local report asked-to-install|unknown-account|unwanted-access\n";
  const Case kCases[] = {
      {{"verify"}, "", verify, 1},
      {{"verify", "AB12", "CD34"}, "", verify, 1},
      {{"report"}, "", report, 1},
      {{"report", "a", "b"}, "", report, 1},
      {{"keep-reachable"}, "", "Use: tavilo-local keep-reachable on|off\n", 1},
      {{"keep-reachable", "On"}, "", "Use: tavilo-local keep-reachable on|off\n", 1},
      {{"allow-terminal", "yes"}, "", "Use: tavilo-local allow-terminal on|off\n", 1},
      {{"open-at-login", "on", "off"}, "", "Use: tavilo-local open-at-login on|off\n", 1},
      {{"run", "now"}, "", "Use: tavilo-local run\n", 1},
      {{"update", "now"}, "", "Use: tavilo-local update\n", 1},
      {{"apply-update", "x"}, "", "Use: tavilo-local apply-update\n", 1},
      {{"service-host", "x"}, "", "Use: tavilo-local service-host\n", 1},
      {{"service-broker", "--updated"}, "", "Use: tavilo-local service-broker\n", 1},
      {{"migrate-system", "x"}, "", "Use: tavilo-local migrate-system\n", 1},
      {{"handoff-system", "x"}, "", "Use: tavilo-local handoff-system\n", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Trace(c.args));
    Check(c, Run(c.args));
  }
}

// The work behind these words comes later; until then each ends with a
// "not built yet" text and exit 1, platform words with their prefix.
TEST_F(CliTest, HandOversEndWithTheirTexts) {
  const Case kCases[] = {
      {{"status", "ignored"}, "", "The status command is not built yet.\n", 1},
      {{"verify", "AB12"}, "", "The verify command is not built yet.\n", 1},
      {{"report", "unwanted-access"}, "", "The report command is not built yet.\n", 1},
      {{"keep-reachable", "off"}, "", "The keep-reachable command is not built yet.\n", 1},
      {{"pause", "extra"}, "", "The pause command is not built yet.\n", 1},
      {{"replace-key"}, "", "The replace-key command is not built yet.\n", 1},
      {{"quit"}, "", "The quit command is not built yet.\n", 1},
      {{"add", "My", "Laptop"}, "", "The add command is not built yet.\n", 1},
      {{"run"}, "", "The run command is not built yet.\n", 1},
      {{"update"}, "", "The update command is not built yet.\n", 1},
      {{"install-system", "--owner", "S-1-5-21-1"}, "", "Install: install-system is not built yet\n", 1},
      {{"uninstall-system"}, "", "Uninstall: uninstall-system is not built yet\n", 1},
      {{"console-host", "a", "b", "c"}, "", "Console host: console-host is not built yet\n", 1},
      {{"service-host"}, "", "Host service: the host service is not built yet\n", 1},
      {{"service-broker"}, "", "Broker service: the broker service is not built yet\n", 1},
      {{"apply-update"}, "", "Update: apply-update is not built yet\n", 1},
      {{"migrate-system"}, "", "Migrate enrollment: migrate-system is not built yet\n", 1},
      {{"handoff-system"}, "", "Hand off enrollment: handoff-system is not built yet\n", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Trace(c.args));
    Check(c, Run(c.args));
  }
  const std::string none =
      "Starting tavilo-local without a command is not built yet. Run tavilo-local help for the commands.\n";
  Check({{}, "", none, 1}, Run({}));
  Check({{"open-to-add"}, "", none, 1}, Run({"open-to-add", "x"}));
  Check({{}, "", none, 1}, Run({}, {}, TAVILO_CLI_APP));
}

TEST_F(CliTest, RemoveAsksOnlyAtAConsole) {
  const std::string question =
      "Remove this computer from its account? Browsers won't be able to reach it until it's added again. [y/N] ";
  const std::string goesOn = "The remove command is not built yet.\n";
  // A pipe is no console: no question, and even "n" removes.
  Check({{}, "", goesOn, 1}, Run({"remove"}, {.text = "n\n"}));
  Check({{}, question, "", 0}, Run({"remove"}, {.text = "\n", .terminal = true}));
  Check({{}, question, "", 0}, Run({"remove"}, {.text = "no\n", .terminal = true}));
  Check({{}, question, goesOn, 1}, Run({"remove"}, {.text = " Yes\n", .terminal = true}));
}

TEST_F(CliTest, EnvironmentVariablesNeverMakeItFail) {
  for (const char* value : {"", "not a url", "https://localhost", "http://127.0.0.1:1/api"}) {
    SCOPED_TRACE(value);
    ProgramInput in;
    in.env = {{"TAVILO_LOCAL_SERVER_URL", value}, {"TAVILO_LOCAL_APP_URL", value}, {"TAVILO_SYSTEM", "yes"}};
    Check({{}, "Tavilo Local 0.1.49 (local)\n", "", 0}, Run({"version"}, in));
  }
}

TEST_F(CliTest, WindowedBuildSharesTheTable) {
  Check({{}, "Tavilo Local 0.1.49 (local)\n", "", 0}, Run({"version"}, {}, TAVILO_CLI_APP));
  Check({{}, "", kUsage, 2}, Run({"nope"}, {}, TAVILO_CLI_APP));
}

}  // namespace
}  // namespace tavilo
