/*
 * Runs the tray against fakes: a model that records calls, a fake icon, fake dialogs and a fake
 * clock. The loop has a thread of its own, so tests push statuses and read the model through loop
 * calls, click menu items from the test thread, and poll with Eventually for effects that cross
 * threads. Fake time moves when a test advances it. The later tests cover the shared helpers
 * directly and then the whole path over a private D-Bus session.
 */
#include "internal/agent/tray.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"

#include <thread>

#include "internal/agent/tray_icons.h"
#include "internal/platform/dialog/fake_dialog.h"
#include "internal/platform/tray/fake_tray.h"
#include "internal/platform/tray/test_session_bus.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using platform::dialog::FakeDialogs;
using platform::tray::FakeTray;

// Setters record a string and change nothing else: after SetPaused(true) Paused still answers the
// old value, so a test sets the flags itself. Once the loop runs, the fields are touched on its
// thread.
class FakeModel : public TrayModel {
 public:
  Status status;
  std::function<void(const Status&)> subscriber;
  std::vector<std::string> calls;
  std::vector<base::Json> requests;
  std::string requestError;
  base::Error addError;
  bool paused = false, keep = false, terminal = false, atLogin = false;

  Status CurrentStatus() override { return status; }
  void Subscribe(std::function<void(const Status&)> fn) override {
    subscriber = std::move(fn);
    // Hands over the current status at once, so the menu has its first headline without a push.
    subscriber(status);
  }
  bool Paused() override { return paused; }
  bool KeepReachable() override { return keep; }
  bool AllowTerminal() override { return terminal; }
  void SetPaused(bool on) override { calls.push_back(on ? "pause" : "resume"); }
  void DisconnectViewer() override { calls.push_back("disconnect"); }
  void SetKeepReachable(bool on) override { calls.push_back(on ? "keep on" : "keep off"); }
  void SetAllowTerminal(bool on) override { calls.push_back(on ? "terminal on" : "terminal off"); }
  base::Error AddToAccount(const std::string& name, bool openBrowser) override {
    calls.push_back("add '" + name + "' " + (openBrowser ? "open" : "quiet"));
    return addError;
  }
  void OpenApprovalPage() override { calls.push_back("approval page"); }
  std::string PendingAccountEmail() override {
    return status.PendingComputer ? status.PendingComputer->AccountEmail : "";
  }
  void ApproveIdentity(const std::string& code) override { calls.push_back("approve " + code); }
  // Kept apart from calls, so tests that count calls do not see menu requests that travel as JSON.
  std::string HandleRequest(const base::Json& request) override {
    requests.push_back(request);
    return requestError;
  }
  bool OpenAtLogin() override { return atLogin; }
  void OpenURL(const std::string& url) override { calls.push_back("open " + url); }
};

Status baseStatus() {
  Status s;
  s.App = "Tavilo";
  s.Headline = {"Ready for browsers", "ready"};
  return s;
}

// Builds a started tray for each test. The raw icon_ is borrowed from the pointer moved into the
// tray and must not be used once tray_ is reset.
class TrayTest : public testing::Test {
 protected:
  void onLoop(std::function<void()> fn) { ASSERT_EQ(loop_.Call(std::move(fn)), CallResult::kRan); }
  template <class F>
  auto onLoopValue(F fn) {
    // Filled on the loop thread and read here after Call returns. The type must be default
    // constructible, and that default comes back if the call did not run.
    decltype(fn()) v{};
    (void)loop_.Call([&] { v = fn(); });
    return v;
  }
  void SetUp() override {
    // Replaced before the tray exists, so no box can reach the real dialogs.
    previous_ = platform::dialog::SetDefault(dialogs_);
    model_.status = baseStatus();
    auto icon = std::make_unique<FakeTray>();
    icon_ = icon.get();
    TrayOptions opts;
    opts.displayName = "Tavilo Local";
    opts.appURL = "http://localhost:8788";
    opts.icons = toneIcons(agent::icon);
    opts.clock = &clock_;
    tray_ = std::make_unique<Tray>(loop_, model_, std::move(icon), opts);
    loopThread_ = std::jthread([this] { loop_.Run(); });
    onLoop([&] { tray_->Start(); });
    // Start returns before the menu is complete. Waiting for the last item, and then for the
    // subscription, keeps tests from clicking or pushing too early; push would call an empty
    // subscriber.
    ASSERT_TRUE(base::Eventually([&] { return icon_->Find("Quit Tavilo") >= 0; }));
    ASSERT_TRUE(base::Eventually([&] { return onLoopValue([&] { return model_.subscriber != nullptr; }); }));
  }
  void TearDown() override {
    // The tray goes while the loop still runs, then the loop stops so that join can return. The
    // real dialogs come back last, when neither is left to open a box.
    tray_.reset();
    loop_.Stop();
    loopThread_.join();
    platform::dialog::SetDefault(previous_);
  }
  void push(const Status& s) {
    onLoop([&] {
      // The stored status changes together with the callback, since PendingAccountEmail reads it
      // when an answer is checked. One test changes it alone on purpose.
      model_.status = s;
      model_.subscriber(s);
    });
  }
  FakeTray::Item item(int id) { return icon_->At(id); }

  // Declared before loop_, which is constructed from it.
  base::FakeClock clock_;
  Loop loop_{clock_};
  FakeModel model_;
  std::shared_ptr<FakeDialogs> dialogs_ = std::make_shared<FakeDialogs>();
  std::shared_ptr<platform::dialog::Dialogs> previous_;
  FakeTray* icon_ = nullptr;
  std::unique_ptr<Tray> tray_;
  std::jthread loopThread_;
};

TEST_F(TrayTest, StartShowsMutedPictureAndTheMenu) {
  auto items = icon_->Items();
  // Separators and hidden entries count too: the pause item at index 4 is listed although this
  // status keeps it hidden.
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[0].title, "Ready for browsers");  // the first status already arrived
  EXPECT_FALSE(items[0].enabled);
  EXPECT_TRUE(items[3].separator);
  EXPECT_EQ(items[4].tooltip, "Stop browsers from connecting until you resume");
  EXPECT_TRUE(items[7].check);
  EXPECT_EQ(items[11].title, "Quit Tavilo");
  EXPECT_EQ(icon_->Tooltip(), "Tavilo: Ready for browsers");
  // The same tone gives the same bytes, so pictures are compared whole instead of being decoded.
  EXPECT_TRUE(icon_->Icon() == toneIcons(agent::icon).at("ready"));
}

TEST_F(TrayTest, UpdateFollowsTheStatus) {
  struct Case {
    const char* name;
    std::function<void(Status&)> edit;
    std::string kind, actionTitle;
    bool actionShown, pauseShown;
    std::string pauseTitle;
    bool disconnectShown, verifyShown;
  };
  // The cases run one after another on one tray, so items must also hide again and change titles
  // back. An empty kind goes with a hidden action, whose title is then not compared.
  const Case cases[] = {
      {"not added, idle", [](Status&) {}, "add", "Add this computer to your account…", true, false, "", false, false},
      {"not added, working, nothing pending", [](Status& s) { s.Working = true; }, "", "", false, false, "", false,
       false},
      {"pending code",
       [](Status& s) {
         s.Working = true;
         s.PendingCode = PendingCode{"ABCDEFGH", "ABCD-EFGH", "http://x/approve", {}};
       },
       "approve", "Open the approval page again", true, false, "", false, false},
      {"added", [](Status& s) { s.Enrolled = true; }, "open", "Open Tavilo in your browser", true, true,
       "Pause remote access", false, false},
      {"added, paused",
       [](Status& s) {
         s.Enrolled = true;
         s.Paused = true;
       },
       "open", "Open Tavilo in your browser", true, true, "Resume remote access", false, false},
      {"connecting session",
       [](Status& s) {
         s.Enrolled = true;
         s.Session = SessionStatus{false, ""};
         s.Headline = {"A browser is connecting", "busy"};
       },
       "open", "Open Tavilo in your browser", true, true, "Pause remote access", true, false},
      {"identity code",
       [](Status& s) {
         s.Enrolled = true;
         s.Session = SessionStatus{true, "x"};
         s.Identity = IdentityStatus{"1111-2222-3333-4444-5555-6666-7777-8888", {}};
         s.Headline = {"A browser is controlling this computer", "busy"};
       },
       "open", "Open Tavilo in your browser", true, true, "Pause remote access", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = baseStatus();
    c.edit(s);
    push(s);
    auto it = tray_->items();
    EXPECT_EQ(onLoopValue([&] { return tray_->actionKind(); }), c.kind);
    EXPECT_EQ(item(it.action).visible, c.actionShown);
    if (!c.actionTitle.empty()) {
      EXPECT_EQ(item(it.action).title, c.actionTitle);
    }
    EXPECT_EQ(item(it.pause).visible, c.pauseShown);
    if (c.pauseShown) {
      EXPECT_EQ(item(it.pause).title, c.pauseTitle);
    }
    EXPECT_EQ(item(it.disconnect).visible, c.disconnectShown);
    EXPECT_EQ(item(it.verify).visible, c.verifyShown);
    EXPECT_EQ(icon_->Tooltip(), "Tavilo: " + s.Headline.Title);
  }
  // The tray still shows the last case of the table, the identity code.
  EXPECT_EQ(item(tray_->items().verify).title, "Verify code 1111-2222-3333-4444-5555-6666-7777-8888…");
  EXPECT_TRUE(icon_->Icon() == toneIcons(agent::icon).at("busy"));

  Status s = baseStatus();
  s.KeepReachable = true;
  s.OpenAtLogin = true;
  push(s);
  // The model's keep and atLogin flags are still false here, so these ticks come from the status.
  EXPECT_TRUE(item(tray_->items().keep).checked);
  EXPECT_FALSE(item(tray_->items().terminal).checked);
  EXPECT_TRUE(item(tray_->items().atLogin).checked);
}

TEST_F(TrayTest, ClicksReachTheModelWithTheStoredOpposites) {
  auto it = tray_->items();
  // The flags change without a push, so a click has to ask the model at that moment: with paused
  // set to true the pause item must resume, though the last status was not paused.
  onLoop([&] {
    model_.paused = true;
    model_.keep = false;
    model_.terminal = true;
  });
  icon_->Click(it.pause);
  icon_->Click(it.keep);
  icon_->Click(it.terminal);
  icon_->Click(it.disconnect);
  icon_->Click(it.atLogin);
  icon_->Click(it.action);  // "add" while not added
  // Six clicks make five calls, because the open-at-login click arrives as a request.
  ASSERT_TRUE(base::Eventually([&] { return onLoopValue([&] { return model_.calls.size() == 5; }); }));
  auto calls = onLoopValue([&] { return model_.calls; });
  EXPECT_EQ(calls, (std::vector<std::string>{"resume", "keep on", "terminal off", "disconnect", "add '' open"}));
  auto requests = onLoopValue([&] { return model_.requests; });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(base::DumpCompact(requests[0]), R"({"command":"open-at-login","on":true})");

  bool quit = false;
  tray_->OnQuit = [&] { quit = true; };
  icon_->Click(it.quit);
  ASSERT_TRUE(base::Eventually([&] { return onLoopValue([&] { return quit; }); }));
}

TEST_F(TrayTest, VerifyYesApprovesTheSnapshotCode) {
  Status s = baseStatus();
  s.Enrolled = true;
  s.Session = SessionStatus{true, "x"};
  s.Identity = IdentityStatus{"1111-2222", {}};
  push(s);
  icon_->Click(tray_->items().verify);
  ASSERT_TRUE(dialogs_->WaitOpen(kVerifyTitle));
  // kVerifyStyle plus the foreground and topmost flags that message adds: 0x134 and 0x50000 give
  // 0x50134.
  EXPECT_EQ(dialogs_->History().back().style, 0x134u | 0x50000u);
  EXPECT_NE(dialogs_->History().back().text.find("1111-2222"), std::string::npos);
  dialogs_->Answer(kVerifyTitle, platform::dialog::kIdYes);
  ASSERT_TRUE(base::Eventually([&] { return onLoopValue([&] { return model_.calls.size() == 1; }); }));
  EXPECT_EQ(onLoopValue([&] { return model_.calls[0]; }), "approve 1111-2222");
}

// A positive allowIn also marks the account as new. With the default of 0 allowQuestion skips its
// wait and the box opens without moving the clock.
Status pendingStatus(const std::string& email, int64_t allowIn = 0) {
  Status s = baseStatus();
  s.Working = true;
  s.PendingComputer = PendingComputer{email, allowIn > 0, allowIn, "Only allow accounts you know."};
  return s;
}

TEST_F(TrayTest, AllowQuestionWaitsForTheCountdownAndAnswersOnlyForItsAccount) {
  const std::string title = "Tavilo Local: allow a@example.com?";
  push(pendingStatus("a@example.com", 3));
  EXPECT_EQ(onLoopValue([&] { return tray_->asking(); }), "a@example.com");
  EXPECT_EQ(item(tray_->items().action).title, "Allow a@example.com…");
  // The countdown starts when the question's thread does; it can only end
  // once three seconds have passed on the clock.
  auto advanced = 0ms;
  ASSERT_TRUE(base::Eventually([&] {
    if (dialogs_->OpenCount(title) > 0) return true;
    // Steps taken before the question's thread starts waiting do not count towards its three
    // seconds, so the total may pass 3000 ms but must not fall short. The short real sleep lets
    // that thread run between steps.
    clock_.Advance(100ms);
    advanced += 100ms;
    std::this_thread::sleep_for(3ms);
    return false;
  }));
  EXPECT_GE(advanced, 3000ms) << "shown before the countdown ended";
  auto shown = dialogs_->History().back();
  EXPECT_EQ(shown.style, 0x133u | 0x50000u);
  EXPECT_NE(shown.text.find("a@example.com approved adding this computer."), std::string::npos);
  EXPECT_NE(shown.text.find("Only allow accounts you know."), std::string::npos);
  dialogs_->Answer(title, platform::dialog::kIdYes);
  ASSERT_TRUE(base::Eventually([&] { return onLoopValue([&] { return model_.requests.size() == 1; }); }));
  EXPECT_EQ(base::DumpCompact(onLoopValue([&] { return model_.requests[0]; })),
            R"({"command":"allow","accountEmail":"a@example.com"})");
}

// allowQuestion answers a Yes with "allow" without calling stillCurrent again, so the account has
// to be compared once more after it returns. This test fails if that comparison is dropped.
TEST_F(TrayTest, AYesForOneAccountNeverAllowsAnother) {
  const std::string titleA = "Tavilo Local: allow a@example.com?";
  push(pendingStatus("a@example.com"));
  ASSERT_TRUE(dialogs_->WaitOpen(titleA));
  // The pending computer changes to another account with no status between.
  onLoop([&] { model_.status = pendingStatus("b@example.com"); });
  dialogs_->Answer(titleA, platform::dialog::kIdYes);
  // Absence cannot be polled for, so a short real wait gives a wrong request time to arrive.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(onLoopValue([&] { return model_.requests.empty(); }));
}

// Cancel sends nothing and leaves the account as the one being asked about. That memory is what
// keeps a repeated status from reopening the box, while a click on the action opens it again.
TEST_F(TrayTest, CancelKeepsAskingAndTheActionAsksAgain) {
  const std::string title = "Tavilo Local: allow a@example.com?";
  push(pendingStatus("a@example.com"));
  ASSERT_TRUE(dialogs_->WaitOpen(title));
  dialogs_->Answer(title, platform::dialog::kIdCancel);
  ASSERT_TRUE(base::Eventually([&] { return dialogs_->OpenCount(title) == 0; }));
  push(pendingStatus("a@example.com"));  // same pending computer: no new question
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(dialogs_->OpenCount(title), 0);
  EXPECT_EQ(onLoopValue([&] { return tray_->asking(); }), "a@example.com");
  icon_->Click(tray_->items().action);
  ASSERT_TRUE(dialogs_->WaitOpen(title));
}

TEST_F(TrayTest, PendingComputerGoneClosesTheQuestionAndDropsALateAnswer) {
  const std::string title = "Tavilo Local: allow a@example.com?";
  const std::string report = "Tavilo Local: report a@example.com?";
  push(pendingStatus("a@example.com"));
  ASSERT_TRUE(dialogs_->WaitOpen(title));
  dialogs_->Answer(title, platform::dialog::kIdNo);
  ASSERT_TRUE(dialogs_->WaitOpen(report));
  // The first No has been given, but the report question is still open. Losing the pending
  // computer now must end that box without sending either form of refusal.
  push(baseStatus());  // no pending computer any more
  ASSERT_TRUE(base::Eventually([&] { return dialogs_->OpenCount(report) == 0; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(onLoopValue([&] { return model_.requests.empty(); }));
  EXPECT_EQ(onLoopValue([&] { return tray_->asking(); }), "");
}

TEST_F(TrayTest, NoLeadsToTheReportQuestion) {
  struct Case {
    int reportAnswer;
    const char* command;
  };
  const Case cases[] = {{platform::dialog::kIdYes, "deny-report"}, {platform::dialog::kIdNo, "deny"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Emptied so that the wait for exactly one request below sees this round's answer and not the
    // one before.
    onLoop([&] { model_.requests.clear(); });
    // Drops the pending computer between rounds; otherwise the second push would repeat a known
    // account and open no question.
    push(baseStatus());
    const std::string title = "Tavilo Local: allow a@example.com?";
    const std::string report = "Tavilo Local: report a@example.com?";
    push(pendingStatus("a@example.com"));
    ASSERT_TRUE(dialogs_->WaitOpen(title));
    dialogs_->Answer(title, platform::dialog::kIdNo);
    ASSERT_TRUE(dialogs_->WaitOpen(report));
    dialogs_->Answer(report, c.reportAnswer);
    ASSERT_TRUE(base::Eventually([&] { return onLoopValue([&] { return model_.requests.size() == 1; }); }));
    // A refusal is sent as the command alone, whereas allow also names its account.
    EXPECT_EQ(base::DumpCompact(onLoopValue([&] { return model_.requests[0]; })),
              std::string(R"({"command":")") + c.command + R"("})");
  }
}

TEST_F(TrayTest, AnErrorShowsOnceUntilThePersonActsAgain) {
  onLoop([&] { model_.addError = base::Error::New("The agent server can't be reached. Try again later."); });
  icon_->Click(tray_->items().action);
  ASSERT_TRUE(dialogs_->WaitOpen("Tavilo Local"));
  dialogs_->Answer("Tavilo Local", platform::dialog::kIdOk);
  Status s = baseStatus();
  s.Error = "The agent server can't be reached. Try again later.";
  push(s);  // same text through the status: not shown again
  std::this_thread::sleep_for(30ms);
  // Counts boxes under all titles. One raised by showStatusError would be titled "Tavilo" after
  // s.App, so looking for open "Tavilo Local" boxes would miss it.
  EXPECT_EQ(dialogs_->History().size(), 1u);
  icon_->Click(tray_->items().action);  // acted: the same text may show again
  ASSERT_TRUE(base::Eventually([&] { return dialogs_->History().size() == 2; }));
}

TEST_F(TrayTest, StatusErrorWhileAddedIsABalloon) {
  Status s = baseStatus();
  // Being enrolled is what turns the error into a balloon; without it showStatusError would open a
  // box.
  s.Enrolled = true;
  s.Error = "Signalling failed.";
  push(s);
  ASSERT_TRUE(base::Eventually([&] { return icon_->Balloons().size() == 1; }));
  EXPECT_EQ(icon_->Balloons()[0].title, "Tavilo");
  EXPECT_EQ(icon_->Balloons()[0].text, "Signalling failed.");
  EXPECT_TRUE(dialogs_->History().empty());
}

TEST_F(TrayTest, BecomingAddedClosesTheFailedAddBoxes) {
  Status s = baseStatus();
  // Gives the status's box the same title as the late one below, so a single count covers both.
  s.App = "Tavilo Local";
  s.Error = "The code expired. Add this computer again.";
  push(s);
  ASSERT_TRUE(dialogs_->WaitOpen("Tavilo Local"));
  // A second failed-add box opening while the status changes is closed by its watcher.
  uint64_t generation = enrolledGeneration.load();
  // Needs its own thread because failedAddMessage blocks until its box closes. The thread is
  // joined at the end of the test, which therefore cannot finish while the box stays open.
  std::jthread late([&] { failedAddMessage("Tavilo Local", "late", generation, clock_); });
  ASSERT_TRUE(base::Eventually([&] { return dialogs_->OpenCount("Tavilo Local") == 2; }));
  Status added = s;
  added.Enrolled = true;
  // Cleared so that the added status closes boxes without raising a balloon of its own.
  added.Error.clear();
  push(added);
  clock_.Advance(200ms);
  ASSERT_TRUE(base::Eventually([&] {
    // The watcher sleeps on the fake clock in steps of 200 ms and may not have been waiting when
    // the clock last moved, so time is pushed on until both boxes are gone.
    clock_.Advance(200ms);
    return dialogs_->OpenCount("Tavilo Local") == 0;
  }));
}

TEST(TrayShared, BalloonsAreCutToTheirFields) {
  FakeTray icon;
  // Run holds its thread until Quit at the end of the test, which lets the jthread join.
  std::jthread run([&] { (void)icon.Run({}, {}); });
  ASSERT_TRUE(base::Eventually([&] { return icon.Running(); }));
  setBalloonIcon(&icon);
  notifySession(true, "a@example.com is viewing.");
  notifySession(false, "");
  Notify(std::string(70, 't'), std::string(300, 'x'));
  Notify("nul\0cut", "text");
  auto b = icon.Balloons();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].title, "A browser is controlling this computer");
  EXPECT_EQ(b[0].text, "a@example.com is viewing. Use the Tavilo icon by the clock to disconnect.");
  EXPECT_EQ(b[1].title, "Session ended");
  EXPECT_EQ(b[1].text, "No browser is controlling this computer now.");
  EXPECT_EQ(b[2].title.size(), 63u);
  EXPECT_EQ(b[2].text.size(), 255u);
  EXPECT_EQ(b[3].title, "nul");
  // The pointer is process-wide and the icon is local, so it is cleared before the icon goes. The
  // next balloon is then dropped and the count stays at 4.
  setBalloonIcon(nullptr);
  Notify("dropped", "no icon");
  EXPECT_EQ(icon.Balloons().size(), 4u);
  icon.Quit();
}

TEST(TrayShared, CutUtf16CountsSurrogatePairs) {
  // Two emoji need 4 units, so 3 leave room for one and the odd unit stays unused. Each é below
  // takes two bytes but one unit, so a limit of 2 keeps four bytes.
  EXPECT_EQ(cutUtf16("\U0001F600\U0001F600", 3), "\U0001F600");
  EXPECT_EQ(cutUtf16("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(cutUtf16("abc", 10), "abc");
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// The whole road on a private session bus: a panel's menu click reaches the
// model, and the session balloon reaches the notification server.
TEST(TrayOnSessionBus, MenuClickReachesTheModelAndBalloonsReachTheServer) {
  if (system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  platform::tray::TestSessionBus bus;  // the watcher runs before the item
  ASSERT_TRUE(bus.ready()) << "private session bus did not start";
  auto dialogs = std::make_shared<FakeDialogs>();
  auto previous = platform::dialog::SetDefault(dialogs);
  base::FakeClock clock;
  Loop loop(clock);
  FakeModel model;
  model.status = baseStatus();
  // Set before Start, so the first status already shows the pause item that is clicked below.
  model.status.Enrolled = true;
  TrayOptions opts;
  opts.icons = toneIcons(agent::icon);
  opts.clock = &clock;
  {
    // Declared before the loop thread, so the thread is joined first and the tray is destroyed
    // after the loop has ended.
    Tray tray(loop, model, platform::tray::NewTray("tavilo-local"), opts);
    std::jthread loopThread([&] { loop.Run(); });
    ASSERT_EQ(loop.Call([&] { tray.Start(); }), CallResult::kRan);
    ASSERT_TRUE(base::Eventually([&] { return !bus.registered().empty(); })) << "item never registered";
    ASSERT_TRUE(base::Eventually([&] { return bus.items().size() == 12 && bus.tooltip() == "Tavilo: Ready for browsers"; }));
    EXPECT_EQ(bus.iconWidth(), 44);
    auto items = bus.items();
    EXPECT_EQ(items[4].title, "Pause remote access");
    EXPECT_TRUE(items[4].visible);
    // The tray subscribes on the loop once its items are known.
    Tray::Items ids;
    ASSERT_TRUE(base::Eventually([&] {
      bool subscribed = false;
      (void)loop.Call([&] {
        // The subscription is checked and the ids are copied in one loop call, so ids is filled by
        // the time the wait succeeds.
        subscribed = bool(model.subscriber);
        if (subscribed) ids = tray.items();
      });
      return subscribed;
    }));
    bus.click(ids.pause);
    ASSERT_TRUE(base::Eventually([&] {
      bool done = false;
      (void)loop.Call([&] { done = !model.calls.empty(); });
      return done;
    }));
    (void)loop.Call([&] { EXPECT_EQ(model.calls[0], "pause"); });
    // The test never calls setBalloonIcon itself; the balloon arrives because the running tray has
    // registered its icon.
    notifySession(true, "a@example.com is viewing.");
    ASSERT_TRUE(base::Eventually([&] { return bus.balloons().size() == 1; }));
    EXPECT_EQ(bus.balloons()[0].first, "A browser is controlling this computer");
    // Must come before the block ends, or joining the loop thread would wait forever.
    loop.Stop();
  }
  platform::dialog::SetDefault(previous);
}

}  // namespace
}  // namespace agent
