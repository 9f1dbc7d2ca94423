/*
 * Pins the exact words a user reads and the decisions behind them: the usage text, the y/N
 * question, whether someone sits at this session, and what is said when a browser won't open. The
 * helpers take their console, session, shell and streams as parameters, so each test passes fakes
 * and string streams and reads back what was written. SSH_CONNECTION is the exception: it comes
 * from the process environment and has to be set or unset before each call.
 */
#include "cmd/tavilo/entry.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/tavilo/helpers.h"
#include "internal/base/testing.h"
#include "internal/platform/console/fake_console.h"
#include "internal/platform/session/fake_session.h"
#include "internal/platform/shell/fake_shell.h"

namespace tavilo {
namespace {

// The whole text is compared, so a change to a single space or word in usageText has to be made
// here too.
TEST(Usage, ProductionTextIsExact) {
  const char* kWant =
      "Tavilo keeps this computer reachable from your browser.\n"
      "\n"
      "Usage:\n"
      "  tavilo                Show whether browsers can reach this computer\n"
      "  tavilo add [NAME]     Add this computer to your account\n"
      "  tavilo status         Show whether browsers can reach this computer\n"
      "  tavilo pause          Stop browsers from connecting until you resume\n"
      "  tavilo resume         Let browsers connect again\n"
      "  tavilo disconnect     End the session controlling this computer\n"
      "  tavilo verify CODE    Approve the browser showing this verification code\n"
      "  tavilo reconnect      Connect to Tavilo again, for example after another copy took over\n"
      "  tavilo keep-reachable on|off  Keep this computer from sleeping while Tavilo runs\n"
      "  tavilo allow-terminal on|off  Allow account browsers to open PowerShell as you\n"
      "  tavilo open-at-login on|off  Start Tavilo when you sign in to Windows\n"
      "  tavilo replace-key    Replace this computer's sign-in key\n"
      "  tavilo remove         Remove this computer from its account\n"
      "  tavilo report asked-to-install|unknown-account|unwanted-access\n"
      "                        Remove this computer and ask Tavilo to review the account\n"
      "  tavilo quit           Quit Tavilo (browsers can't connect until it runs again)\n"
      "  tavilo run            Run Tavilo in this terminal\n"
      "  tavilo update         Check for a newer version now (Tavilo updates itself)\n"
      "  tavilo version\n"
      "\n"
      "Tavilo shows the desktop of the person signed in to Windows, and its icon by\n"
      "the clock does everything this command does.\n";
  EXPECT_EQ(usageText("tavilo"), kWant);
}

TEST(Usage, DescriptionsFollowTheFolderName) {
  // A longer folder name moves every description by as much.
  std::string text = usageText("tavilo-staging");
  // The gap after [NAME] is as wide as in the production text, so the description starts eight
  // columns further right, the difference in length between the two names.
  EXPECT_NE(text.find("  tavilo-staging add [NAME]     Add this computer"), std::string::npos);
  // The search starts at the line feed, so the indent must match exactly. This continuation line
  // holds no folder name.
  EXPECT_NE(text.find("\n                        Remove this computer and ask"), std::string::npos);
}

TEST(Confirm, AnswersAtAConsole) {
  struct Case {
    const char* input;
    bool want;
  };
  // "  YeS \t\n" loses its line feed to getline and its blanks to the trim, leaving "YeS", which
  // lowercases to "yes". "Y" shows that a last line without a line feed still counts. "\n" is an
  // empty answer and "" is ended input; both mean no.
  const Case kCases[] = {
      {"y\n", true},   {"yes\n", true}, {"  YeS \t\n", true}, {"Y", true},
      {"n\n", false},  {"\n", false},   {"", false},          {"yess\n", false},
      {"y es\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.input << '"');
    platform::console::FakeConsole console;
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(confirm("Remove?", console, in, out), c.want);
    // The question is printed even when the input has already ended.
    EXPECT_EQ(out.str(), "Remove? [y/N] ");
  }
}

TEST(Confirm, DoesNotAskWhenInputIsNoConsole) {
  platform::console::FakeConsole console;
  console.SetConsole(false);
  // Input that would mean no: a true result proves that the answer was not read from it.
  std::istringstream in("n\n");
  std::ostringstream out;
  EXPECT_TRUE(confirm("Remove?", console, in, out));
  EXPECT_EQ(out.str(), "");
}

TEST(Session, InteractiveAndOnScreen) {
  struct Case {
    std::optional<uint32_t> id;  // nullopt: the id can't be read
    const char* ssh;             // SSH_CONNECTION, nullptr for unset
    bool interactive, onScreen;
  };
  // An empty SSH_CONNECTION counts as unset. A set one takes away only onScreen, while session 0
  // or an unreadable id takes away both.
  const Case kCases[] = {
      {1, nullptr, true, true},
      {1, "", true, true},
      {1, "10.0.0.2 5000 10.0.0.1 22", true, false},
      {0, nullptr, false, false},
      {std::nullopt, nullptr, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.id ? std::to_string(*c.id) : "unreadable") << " ssh="
                                      << (c.ssh ? c.ssh : "unset"));
    platform::session::FakeSession s;
    if (c.id) {
      s.SetId(*c.id);
    } else {
      s.Fail(base::Error::New("access is denied"));
    }
    base::ScopedEnv env;
    if (c.ssh) {
      env.Set("SSH_CONNECTION", c.ssh);
    } else {
      // Unset explicitly, since the tests may themselves be run over SSH.
      env.Unset("SSH_CONNECTION");
    }
    EXPECT_EQ(interactive(s), c.interactive);
    EXPECT_EQ(onScreen(s), c.onScreen);
  }
}

TEST(OpenInBrowser, SaysSoWhenTheBrowserCannotOpen) {
  platform::shell::FakeShell shell;
  ::testing::internal::CaptureStderr();
  openInBrowser("http://localhost:8787/a", shell);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(shell.opened(), std::vector<std::string>{"http://localhost:8787/a"});

  // The error's text must reappear inside the brackets of the message.
  shell.Fail(base::Error::New("no browser is set up"));
  ::testing::internal::CaptureStderr();
  openInBrowser("http://localhost:8787/b", shell);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Couldn't open your browser (no browser is set up). Open the link above instead.\n");
}

}  // namespace
}  // namespace tavilo
