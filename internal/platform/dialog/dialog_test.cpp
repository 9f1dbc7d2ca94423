// The box contract against the fake and against zenity under a private Xvfb.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/platform/dialog/fake_dialog.h"
#include "internal/platform/td/xvfb.h"

namespace platform::dialog {
namespace {

using namespace std::chrono_literals;

// The box opens on another thread, so the listing is polled every 5 ms; giving up after 10 seconds
// lets the test fail instead of hang.
bool waitOpen(Dialogs& d, const std::string& title) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (d.OwnWindows(kDialogClass, title).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

enum class Kind { kFake, kZenity };

// Runs the same tests against both kinds of Dialogs, so a behaviour checked here has to hold for
// the fake as well as for zenity.
class DialogContract : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kFake) {
      dialogs_ = std::make_shared<FakeDialogs>();
      return;
    }
    // GTEST_SKIP returns from SetUp and the test body does not run; TearDown still does, with both
    // pointers null.
    if (system("command -v zenity >/dev/null && command -v Xvfb >/dev/null") != 0)
      GTEST_SKIP() << "zenity or Xvfb is not installed";
    xvfb_ = std::make_unique<td::Xvfb>(640, 480);
    ASSERT_TRUE(xvfb_->ok()) << xvfb_->why();
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    dialogs_ = NewDialogs();
  }
  void TearDown() override {
    // The boxes go before the display they are drawn on.
    dialogs_.reset();
    xvfb_.reset();
  }
  std::shared_ptr<Dialogs> dialogs_;
  std::unique_ptr<td::Xvfb> xvfb_;
};

TEST_P(DialogContract, ClosedBoxesAnswerLikeClosedWindowsBoxes) {
  struct Case {
    const char* title;
    unsigned style;
    int answer;
  };
  // The button bits decide the answer: the first style is 0x3 | 0x30 | 0x100 = 0x133, whose low 3
  // means Yes/No/Cancel and so Cancel. An icon alone leaves those bits 0, which is an OK box.
  const Case cases[] = {
      {"Tavilo: allow a@example.com?", kYesNoCancel | kIconWarning | kDefButton2, kIdCancel},
      {"Tavilo", kIconWarning, kIdOk},
      {"Tavilo Setup", kOkCancel | kIconQuestion, kIdCancel},
      {"Tavilo Setup", kIconError, kIdOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // MessageBox blocks until the box closes, so it runs on its own thread while this one inspects
    // and closes the box.
    auto answer = std::async(std::launch::async, [&] { return dialogs_->MessageBox(c.title, "text", c.style); });
    ASSERT_TRUE(waitOpen(*dialogs_, c.title));
    auto windows = dialogs_->OwnWindows(kDialogClass, c.title);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, c.title);
    EXPECT_TRUE(dialogs_->OwnWindows("Shell_TrayWnd", c.title).empty());
    EXPECT_EQ(dialogs_->OwnWindows(kDialogClass, "").size(), 1u);  // any title
    EXPECT_TRUE(dialogs_->OwnWindows(kDialogClass, "other").empty());
    dialogs_->PostClose(windows[0].handle);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.answer);
    EXPECT_TRUE(dialogs_->OwnWindows(kDialogClass, c.title).empty());
  }
}

TEST_P(DialogContract, YesNoBoxIgnoresClose) {
  auto answer = std::async(std::launch::async, [&] { return dialogs_->MessageBox("Verify this browser", "t", kYesNo); });
  ASSERT_TRUE(waitOpen(*dialogs_, "Verify this browser"));
  auto windows = dialogs_->OwnWindows(kDialogClass, "Verify this browser");
  ASSERT_EQ(windows.size(), 1u);
  dialogs_->PostClose(windows[0].handle);
  // Still waiting after 300 ms shows that the close was ignored.
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  // End it the way its own person would.
  if (auto* fake = dynamic_cast<FakeDialogs*>(dialogs_.get())) {
    fake->Answer("Verify this browser", kIdNo);
    EXPECT_EQ(answer.get(), kIdNo);
  } else {
    // Dialogs has no call that presses a button, so the real box is ended with EndAll, which
    // reaches Yes/No boxes too.
    dialogs_->EndAll();
    EXPECT_EQ(answer.get(), kIdCancel);  // ended, never No
  }
}

TEST_P(DialogContract, EndAllEndsEveryBoxAsClosed) {
  auto yesNo = std::async(std::launch::async, [&] { return dialogs_->MessageBox("Verify this browser", "t", kYesNo); });
  auto ok = std::async(std::launch::async, [&] { return dialogs_->MessageBox("Tavilo", "t", kIconWarning); });
  // Both boxes must be listed first: EndAll answers those open at the time, and the fake would
  // leave a later one waiting.
  ASSERT_TRUE(waitOpen(*dialogs_, "Verify this browser"));
  ASSERT_TRUE(waitOpen(*dialogs_, "Tavilo"));
  dialogs_->EndAll();
  ASSERT_EQ(yesNo.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(yesNo.get(), kIdCancel);
  EXPECT_EQ(ok.get(), kIdOk);
}

// The generator names the runs by kind, as in Backings/DialogContract.YesNoBoxIgnoresClose/Fake.
INSTANTIATE_TEST_SUITE_P(Backings, DialogContract, testing::Values(Kind::kFake, Kind::kZenity),
                         [](const auto& info) { return info.param == Kind::kFake ? "Fake" : "Zenity"; });

TEST(ZenityDialogs, NoDisplayAnswersAsClosedWithoutBlocking) {
  // Copied because unsetenv may invalidate the pointer from getenv.
  std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto d = NewDialogs();
  // Called on the test's own thread, so a box that blocked would hang the test here.
  EXPECT_EQ(d->MessageBox("Tavilo", "Tavilo couldn't start: x", kOk), kIdOk);
  EXPECT_EQ(d->MessageBox("Tavilo: allow a?", "q", kYesNoCancel), kIdCancel);
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

TEST(FakeDialogs, ScriptsAnswerAtOnceAndHistoryKeepsStyles) {
  FakeDialogs d;
  d.Script("Verify this browser", kIdYes);
  // 0x134 is kYesNo | kIconWarning | kDefButton2; the history keeps it unmasked.
  EXPECT_EQ(d.MessageBox("Verify this browser", "code", 0x134), kIdYes);
  auto h = d.History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].style, 0x134u);
  EXPECT_EQ(h[0].answer, kIdYes);
}

}  // namespace
}  // namespace platform::dialog
