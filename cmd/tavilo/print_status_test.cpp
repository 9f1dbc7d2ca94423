/*
 * Checks the printed status against whole expected texts, and the control character filter against
 * small inputs. The status cases start from the enrolled, online computer that Base builds, with a
 * lambda changing what a case needs, and go through FormatStatus with the folder name "tavilo". A
 * case with an expected text must match it to the byte; one with a null text is checked only for
 * chosen rows.
 */
#include <gtest/gtest.h>

#include "cmd/tavilo/print_status.h"

namespace cli {
namespace {

agent::Status Base() {
  agent::Status s;
  s.Enrolled = true;
  s.DeviceName = "desk";
  s.AccountEmail = "me@example.com";
  s.Version = "0.1.49";
  s.Online = true;
  s.Desktop.Session = "windows";
  s.Desktop.Screen = true;
  return s;
}

TEST(FormatStatus, Golden) {
  struct Case {
    const char* name;
    agent::Status s;
    const char* want;
  };
  // The lambda edits a fresh status from Base, so no case sees another's changes.
  auto with = [](auto f) {
    agent::Status s = Base();
    f(s);
    return s;
  };
  Case cases[] = {
      {"reachable", Base(),
       "Computer              desk\n"
       "Account               me@example.com\n"
       "Status                Reachable from your browser\n"
       "Desktop               windows\n"
       "Keep reachable        Off\n"
       "Allow terminal        Off\n"
       "Open at login         Off\n"
       "Version               0.1.49\n"},
      {"unenrolled with notice and error", with([](agent::Status& s) {
         s.Enrolled = false;
         s.Notice = "Updated to Tavilo 0.1.49.";
         s.Error = "Something failed.";
         // Has no effect on the expected text: statusText tests for enrolment before it looks at
         // the pause.
         s.Paused = true;
       }),
       "Updated to Tavilo 0.1.49.\n\n"
       "Computer              desk\n"
       "Account               Not added. Run: tavilo add\n"
       "Status                Not reachable until it's added to an account\n"
       "Desktop               windows\n"
       "Keep reachable        Off\n"
       "Allow terminal        Off\n"
       "Open at login         Off\n"
       "Version               0.1.49\n"
       "\nSomething failed.\n"},
      {"active session with identity", with([](agent::Status& s) {
         // An active session's summary becomes the Status text as it stands, ahead of the online
         // state.
         s.Session = agent::SessionStatus{true, "me@example.com is viewing."};
         s.Identity = agent::IdentityStatus{"123456", {}};
         s.Desktop.Display = "screen0";
         s.Desktop.Server = "XShm";
       }),
       "Computer              desk\n"
       "Account               me@example.com\n"
       "Status                me@example.com is viewing.\n"
       "Verification code     123456\n"
       "Run: tavilo verify 123456\n"
       "Desktop               WINDOWS on screen0 (XShm)\n"
       "Keep reachable        Off\n"
       "Allow terminal        Off\n"
       "Open at login         Off\n"
       "Version               0.1.49\n"},
      {"connecting session beats paused", with([](agent::Status& s) {
         // The session exists but isn't active, so its summary "x" is passed over for the fixed
         // connecting text.
         s.Session = agent::SessionStatus{false, "x"};
         s.Paused = true;
       }),
       nullptr},
      {"console with server, problems and switches", with([](agent::Status& s) {
         s.Desktop.Display = "@console";
         // Missing from the expected text, because "@console" takes the branch that adds neither
         // session nor server.
         s.Desktop.Server = "console host";
         s.Desktop.Problem = "This PC is locked.";
         s.KeepReachable = true;
         s.AllowTerminal = true;
         s.KeepReachableProblem = "Can't keep awake.";
         s.OpenAtLoginProblem = "No start entry.";
         s.SignInScreen = "Shown";
       }),
       "Computer              desk\n"
       "Account               me@example.com\n"
       "Status                This PC is locked.\n"
       "Desktop               This computer's screen\n"
       "Sign-in screen        Shown\n"
       "Keep reachable        On\n"
       "Allow terminal        On\n"
       "                      Can't keep awake.\n"
       "Open at login         Off\n"
       "                      No start entry.\n"
       "Version               0.1.49\n"},
      {"offline with a control character from afar", with([](agent::Status& s) {
         s.Online = false;
         // ESC and BEL are dropped but the printable rest of the sequence stays, which gives
         // "de]0;pwnedsk".
         s.DeviceName = "de\x1b]0;pwned\x07sk";
       }),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = FormatStatus("tavilo", c.s);
    if (c.want) {
      EXPECT_EQ(got, c.want);
    } else if (std::string(c.name).starts_with("connecting")) {
      // Null cases are told apart by name: one that doesn't start with "connecting" is held to the
      // offline rows below, so a new null case with other rows needs a branch of its own.
      EXPECT_NE(got.find("Status                A browser is connecting\n"), std::string::npos) << got;
    } else {
      EXPECT_NE(got.find("Computer              de]0;pwnedsk\n"), std::string::npos) << got;
      EXPECT_NE(got.find("Status                Offline: reconnecting\n"), std::string::npos) << got;
    }
  }
}

TEST(Printable, DropsControlsButKeepsText) {
  // The literal is split after \x9b because a hex escape takes in the hex digits that follow it,
  // and c is one. The é is C3 A9 in UTF-8, outside the C1 range, and passes.
  EXPECT_EQ(Printable("a\x1b[31mb\x7f\xc2\x9b" "c\u00e9"), "a[31mbc\u00e9");
  // Without keepLines a line feed is dropped like other controls and nothing takes its place, so
  // the words run together.
  EXPECT_EQ(Printable("one\ntwo\r"), "onetwo");
  EXPECT_EQ(Printable("one\ntwo", true), "one\ntwo");
}

}  // namespace
}  // namespace cli
