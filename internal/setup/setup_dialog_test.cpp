/*
 * Checks the setup's pages, the records a Dialog makes of them, and the whole interactive flow
 * over a scripted host. A test of the flow fills the host's script with events such as created,
 * click and timer, calls Interactive, and then reads back what the host recorded: pages, answers
 * to clicks, messages and foreground calls. The installation is a lambda that notes its owner
 * window and returns the outcome the test chose. Message boxes go to a fake with scripted answers,
 * so the tests can also tell when no box was shown.
 */
#include "internal/setup/setup_dialog.h"

#include <latch>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/platform/dialog/fake_dialog.h"
#include "internal/setup/scripted_dialog_host.h"
#include "internal/setup/setup.h"

namespace setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Message = ScriptedHost::Message;
namespace dlg = platform::dialog;

// Runs the four installed versions against setup version 0.2.0, both elevated and not, since
// elevation may change the shield but no text.
TEST(PagesTest, AskPageByInstalledVersionAndElevation) {
  struct Case {
    std::string installed;
    std::string instruction, button, content;
  } cases[] = {
      {"", "Install Tavilo on this PC?", "Install",
       "Tavilo lets you use this PC from a browser anywhere, including at its sign-in and lock screens. It starts with "
       "Windows and keeps itself up to date.\n\nWindows asks for administrator approval to install it."},
      {"0.2.0", "Reinstall Tavilo 0.2.0?", "Reinstall",
       "Tavilo 0.2.0 is installed. Its account and settings stay; a browser using this PC now is disconnected for a "
       "moment."},
      {"0.1.9", "Update Tavilo to 0.2.0?", "Update",
       "Tavilo 0.1.9 is installed. Its account and settings stay; a browser using this PC now is disconnected for a "
       "moment."},
      // Newer counts as another version too.
      {"0.3.0", "Update Tavilo to 0.2.0?", "Update", "Tavilo 0.3.0 is installed."},
  };
  for (const auto& c : cases) {
    for (bool elevated : {false, true}) {
      SCOPED_TRACE(c.installed + (elevated ? " elevated" : " not elevated"));
      Pages p = MakePages("Tavilo", "0.2.0", c.installed, elevated);
      EXPECT_EQ(p.title, "Tavilo Setup");
      EXPECT_EQ(p.ask.instruction, c.instruction);
      // A substring match, because the last case lists just the first sentence of its content.
      EXPECT_THAT(p.ask.content, HasSubstr(c.content));
      ASSERT_EQ(p.ask.buttons.size(), 1u);
      EXPECT_EQ(p.ask.buttons[0].id, kActionButton);
      EXPECT_EQ(p.ask.buttons[0].text, c.button);
      EXPECT_EQ(p.ask.common, kCommonCancel);
      // The shield names the button by its id, 100 when not elevated; 0 stands for no shield.
      EXPECT_EQ(p.ask.shield, elevated ? 0 : kActionButton);
    }
  }
}

// The installing page has no buttons of its own and its Cancel is disabled, so the user has no
// enabled way out while files are being written. The result pages offer Close.
TEST(PagesTest, ProgressAndResultPages) {
  Pages p = MakePages("Tavilo", "0.2.0", "", false);
  EXPECT_EQ(p.installing.instruction, "Installing Tavilo\u2026");
  EXPECT_EQ(p.installing.content, "This takes a few seconds.");
  EXPECT_TRUE(p.installing.progress);
  EXPECT_EQ(p.installing.common, kCommonCancel);
  EXPECT_EQ(p.installing.disabled, kIdCancel);
  EXPECT_TRUE(p.installing.buttons.empty());

  EXPECT_EQ(p.done.instruction, "Tavilo is installed");
  EXPECT_THAT(p.done.content, HasSubstr("then choose Yes when Tavilo asks."));
  EXPECT_EQ(p.done.common, kCommonClose);
  EXPECT_FALSE(p.done.errorIcon);

  Page e = p.error("the disk is full");
  EXPECT_EQ(e.instruction, "Tavilo wasn't installed");
  EXPECT_EQ(e.content, "the disk is full");
  EXPECT_TRUE(e.errorIcon);
  EXPECT_EQ(e.common, kCommonClose);
  EXPECT_TRUE(e.buttons.empty());
}

// Calls config three times on one Dialog without running it, keeping the reference from the first
// call to read again after the other two.
TEST(DialogTest, ConfigurationRecords) {
  ScriptedHost host;
  Dialog d(host, "Tavilo Setup");
  Pages p = MakePages("Tavilo", "0.2.0", "", false);

  const DialogConfig& ask = d.config(p.ask);
  EXPECT_EQ(ask.flags, kCallbackTimer | kAllowCancellation);
  EXPECT_EQ(ask.commonButtons, kCommonCancel);
  EXPECT_EQ(ask.title, "Tavilo Setup");
  EXPECT_EQ(ask.mainIcon, kProgramIcon);
  EXPECT_EQ(ask.defaultButton, kActionButton);

  const DialogConfig& installing = d.config(p.installing);
  // The installing page still allows cancellation although its Cancel is disabled: the flag
  // follows from the common buttons, and the refusal is left to the click handler.
  EXPECT_EQ(installing.flags, kCallbackTimer | kShowMarquee | kAllowCancellation);
  // With no buttons of its own a page has no default, so the id is 0 rather than that of a missing
  // first button.
  EXPECT_EQ(installing.defaultButton, 0);

  const DialogConfig& error = d.config(p.error("x"));
  EXPECT_EQ(error.mainIcon, kErrorIcon);
  EXPECT_EQ(error.commonButtons, kCommonClose);
  // Every record handed out stays where it was until the dialog ends.
  EXPECT_EQ(ask.instruction, "Install Tavilo on this PC?");
  // config by itself moves the shown page on, here to the error page passed last.
  EXPECT_EQ(d.shown().instruction, "Tavilo wasn't installed");

  // Outside run the callback serves nothing.
  EXPECT_EQ(d.dialogEvent(1, kCreated, 0, 0), 0);
  EXPECT_TRUE(host.messages.empty());
}

// The flow over a scripted host; the installation is a function of the
// test's, run at once on the dialog's thread unless said otherwise.
class InteractiveTest : public ::testing::Test {
 protected:
  // With inlineTask the installation finishes inside the click, so its outcome is ready for the
  // next scripted Timer and the order of events is fixed. Without it startTask stays empty and the
  // flow runs the installation on its own thread.
  int run(bool elevated = false, bool inlineTask = true) {
    InteractiveOptions o{.host = &host_,
                         .boxes = &boxes_,
                         .appName = "Tavilo",
                         .version = "0.2.0",
                         .installed = "",
                         .elevated = elevated,
                         .install = [this](uintptr_t window) {
                           windows_.push_back(window);
                           // No outcome_ means a successful installation, since a default Error is
                           // no error.
                           return outcome_ ? outcome_() : base::Error();
                         }};
    if (inlineTask) o.startTask = [](std::function<void()> task) { task(); };
    return Interactive(o);
  }
  // The instruction of each page the host was given, in order, which is enough to tell the pages
  // apart.
  std::vector<std::string> instructions() const {
    std::vector<std::string> out;
    for (const auto& p : host_.pages) out.push_back(p.instruction);
    return out;
  }

  ScriptedHost host_;
  dlg::FakeDialogs boxes_;
  std::function<base::Error()> outcome_;
  std::vector<uintptr_t> windows_;
};

TEST_F(InteractiveTest, AskInstallingDoneWithEveryWayOutRefusedWhileInstalling) {
  // Cancel, Escape and the close box all arrive as Cancel.
  host_.script = {Created(), Click(kActionButton), Click(kIdCancel), Click(kIdCancel), Click(kIdClose), Timer(),
                  Click(kIdClose)};
  EXPECT_EQ(run(), 0);
  EXPECT_THAT(instructions(), ElementsAre("Install Tavilo on this PC?", "Installing Tavilo\u2026", "Tavilo is installed"));
  // Five clicks give five answers; Created and Timer add none. Answer 0 is Install, 1 to 3 are the
  // refused ways out, and 4 closes the done page.
  ASSERT_EQ(host_.answers.size(), 5u);
  EXPECT_EQ(host_.answers[0].result, 1);  // Install: stays, to show progress
  for (int i = 1; i <= 3; i++) {
    // A result of 1 keeps the dialog open, the reverse of what the clicked handler returns.
    EXPECT_EQ(host_.answers[i].result, 1) << i;
    EXPECT_EQ(host_.answers[i].page, "Installing Tavilo\u2026");
  }
  EXPECT_EQ(host_.answers[4].result, 0);
  EXPECT_TRUE(host_.closed);
  EXPECT_THAT(windows_, ElementsAre(ScriptedHost::kWindow));  // the prompt's owner
  // The shield on Install, then the marquee and the greyed Cancel.
  EXPECT_THAT(host_.messages, ElementsAre(Message{kSetElevationRequired, kActionButton, 1}, Message{kSetMarquee, 1, 0},
                                          Message{kEnableButton, kIdCancel, 0}));
  // The flow comes to the foreground once, when the tick shows the result, and not for the
  // progress page.
  EXPECT_EQ(host_.foregrounds, 1);
  EXPECT_TRUE(boxes_.History().empty());
}

TEST_F(InteractiveTest, ActionButtonInstallsOnlyOnce) {
  // The Timer brings up the done page before the second click. By then installing is false, so it
  // is the existing queue that stops a second installation; the handler returns true and the
  // dialog closes.
  host_.script = {Created(), Click(kActionButton), Timer(), Click(kActionButton)};
  run();
  EXPECT_EQ(windows_.size(), 1u);
  EXPECT_TRUE(host_.closed);
}

TEST_F(InteractiveTest, ElevatedShowsNoShield) {
  host_.script = {Created(), Click(kIdCancel)};
  run(/*elevated=*/true);
  // The ask page has no marquee and no disabled button, so without the shield there is nothing to
  // send.
  EXPECT_TRUE(host_.messages.empty());
}

TEST_F(InteractiveTest, CancelOnTheQuestionEndsWithoutInstalling) {
  // The Timer before the Cancel finds no installation and changes nothing. The click after the
  // Cancel comes too late: the dialog is closed, so just one answer is recorded.
  host_.script = {Created(), Timer(), Click(kIdCancel), Click(kActionButton)};
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(host_.closed);
  EXPECT_EQ(host_.answers.size(), 1u);
  EXPECT_TRUE(windows_.empty());
}

// Both outcomes are errors, but the one caused by ErrAccountNotKept must end on the installed page
// with the program's icon and the reason ahead of the usual text.
TEST_F(InteractiveTest, ResultPages) {
  struct Case {
    std::string name;
    base::Error outcome;
    std::string instruction, content;
    uint16_t icon;
  } cases[] = {
      {"error", base::Error::New("the disk is full"), "Tavilo wasn't installed", "the disk is full", kErrorIcon},
      {"account not kept",
       base::Error::WithCause("Tavilo couldn't keep this PC's existing account: no answer", ErrAccountNotKept),
       "Tavilo is installed", "Tavilo couldn't keep this PC's existing account: no answer.\n\nIt starts with Windows",
       kProgramIcon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case, or the pages of the case before would count towards the three
    // expected.
    host_ = ScriptedHost();
    outcome_ = [&] { return c.outcome; };
    host_.script = {Created(), Click(kActionButton), Timer(), Click(kIdClose)};
    run();
    // The question, the progress page and the result.
    ASSERT_EQ(host_.pages.size(), 3u);
    const DialogConfig& last = host_.pages.back();
    EXPECT_EQ(last.instruction, c.instruction);
    EXPECT_THAT(last.content, HasSubstr(c.content));
    EXPECT_EQ(last.mainIcon, c.icon);
    EXPECT_TRUE(last.buttons.empty());
    EXPECT_EQ(last.commonButtons, kCommonClose);
    EXPECT_TRUE(host_.closed);
  }
}

TEST_F(InteractiveTest, InstallationOnItsOwnThreadReachesTheTimer) {
  // Holds the installation back until the script's Action counts down, so the two Timers and the
  // Cancel before it surely meet a running installation.
  std::latch release(1);
  outcome_ = [&] {
    release.wait();
    return base::Error();
  };
  // The first two ticks find the queue empty and leave the page alone. After the release the
  // outcome arrives at no fixed moment, so a single Timer could come too early;
  // TimerUntilNavigated repeats until the page changes.
  host_.script = {Created(), Click(kActionButton), Timer(), Timer(), Click(kIdCancel),
                  Action([&] { release.count_down(); }), TimerUntilNavigated(), Click(kIdClose)};
  EXPECT_EQ(run(false, /*inlineTask=*/false), 0);
  EXPECT_THAT(instructions(), ElementsAre("Install Tavilo on this PC?", "Installing Tavilo\u2026", "Tavilo is installed"));
  // The Cancel sent while the thread was still waiting is refused.
  EXPECT_EQ(host_.answers[1].result, 1);
  EXPECT_TRUE(host_.closed);
}

TEST_F(InteractiveTest, WithoutTheDialogTheQuestionAndResultAreMessageBoxes) {
  // An error other than ErrNoDesktop, raised before any page was created, is what leads the flow
  // to message boxes.
  host_.failToShow = base::Error::New("TaskDialogIndirect is unavailable");
  boxes_.Script("Tavilo Setup", dlg::kIdCancel);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(windows_.empty());
  auto shown = boxes_.History();
  // A refused question ends the flow, so no result box follows.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_THAT(shown[0].text, HasSubstr("Install Tavilo on this PC?\n\nTavilo lets you use"));
  EXPECT_EQ(shown[0].style, dlg::kOkCancel | dlg::kIconQuestion | dlg::kSetForeground);

  struct Case {
    base::Error outcome;
    std::string text;
    unsigned style;
  } cases[] = {
      {base::Error(), "Tavilo is installed.\n\nIt starts with Windows", dlg::kIconInformation},
      {base::Error::New("the disk is full"), "Tavilo wasn't installed.\n\nthe disk is full", dlg::kIconError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Boxes of its own for each case, so the history holds this run's question and result and
    // nothing from before.
    dlg::FakeDialogs boxes;
    boxes.Script("Tavilo Setup", dlg::kIdOk);
    // Without an installed version the question is the one for a first installation. host_ still
    // fails to show, as set above.
    InteractiveOptions o{.host = &host_, .boxes = &boxes, .appName = "Tavilo", .version = "0.2.0",
                         .install = [&](uintptr_t window) {
                           windows_.push_back(window);
                           return c.outcome;
                         }};
    windows_.clear();
    EXPECT_EQ(Interactive(o), 0);
    EXPECT_THAT(windows_, ElementsAre(0u));  // installed without an owner window
    auto history = boxes.History();
    // Entry 0 is the question, entry 1 the result.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_THAT(history[1].text, HasSubstr(c.text));
    EXPECT_EQ(history[1].style, c.style | dlg::kSetForeground);
  }
}

// A dialog that can't reach a desktop is no Cancel: nothing installs, the
// reason is told and the exit code is 1, also when the first page was
// announced before its window failed to open the display.
TEST_F(InteractiveTest, NoDesktopFailsWithAMessageInsteadOfCancelling) {
  // The %w keeps ErrNoDesktop findable by base::Is while the text gains the detail that the
  // terminal message must repeat.
  const base::Error noDisplay = base::Errorf("%w: zenity: cannot open display: :97", ErrNoDesktop);
  struct Case {
    const char* name;
    bool announced;
  };
  for (const Case& c : {Case{"before the first page", false}, Case{"after the first page", true}}) {
    SCOPED_TRACE(c.name);
    host_ = ScriptedHost();
    if (c.announced) {
      // failAfter lets the script run first, so the Dialog counts as created when the error
      // arrives; failToShow fails before that. Both must end with exit code 1.
      host_.failAfter = noDisplay;
      host_.script = {Created()};
    } else {
      host_.failToShow = noDisplay;
    }
    std::ostringstream err;
    InteractiveOptions o{.host = &host_, .boxes = &boxes_, .appName = "Tavilo", .version = "0.2.0",
                         .install = [this](uintptr_t window) {
                           windows_.push_back(window);
                           return base::Error();
                         },
                         .err = &err};
    EXPECT_EQ(Interactive(o), 1);
    EXPECT_EQ(err.str(), "Tavilo Setup can't show its window (no desktop to show the dialog on: zenity: cannot open "
                         "display: :97). Run it as root with --quiet to install from the terminal.\n");
    EXPECT_TRUE(windows_.empty());
    // No box is tried either, since it would need the same desktop.
    EXPECT_TRUE(boxes_.History().empty());
  }
}

// A dialog that was on screen and then failed never installs a second time
// through the boxes; a running installation's outcome is still told.
TEST_F(InteractiveTest, DialogThatFailsAfterShowingAsksNothingMore) {
  // The dialog fails with no installation started, so the flow ends with 0 and asks nothing.
  host_.failAfter = base::Error::New("the dialog went away");
  host_.script = {Created()};
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(boxes_.History().empty());
  EXPECT_TRUE(windows_.empty());

  host_ = ScriptedHost();
  host_.failAfter = base::Error::New("the dialog went away");
  // The script stops after the click, with no Timer to collect the outcome. The installation is
  // therefore still marked as running when the dialog fails, and its waiting outcome is told in a
  // box.
  host_.script = {Created(), Click(kActionButton)};
  boxes_.Script("Tavilo Setup", dlg::kIdOk);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(windows_.size(), 1u);
  auto shown = boxes_.History();
  // One box, the result; a second would mean that the question was asked again.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_THAT(shown[0].text, HasSubstr("Tavilo is installed."));
}

}  // namespace
}  // namespace setup
