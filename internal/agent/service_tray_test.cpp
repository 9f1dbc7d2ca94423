/*
 * Runs a real ServiceTray against a fake icon, fake dialogs, a fake clock and an in-process
 * broker, and checks the menu texts, balloons, dialogs and control requests that come out. The
 * fixture runs the tray on its own thread. A test pushes statuses into the broker's queue, the
 * tray's watch callback takes them out, and clicks on the fake icon come back as recorded request
 * strings. Because this crosses threads, results are polled with Eventually before they are
 * asserted, and the recorded requests and opened URLs are kept behind mutexes.
 */
#include "internal/agent/service_tray.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"

#include <deque>
#include <thread>

#include "internal/platform/dialog/fake_dialog.h"
#include "internal/platform/tray/fake_tray.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using platform::dialog::FakeDialogs;
using platform::tray::FakeTray;

// A broker on the other end of the control channel, driven by the test.
struct FakeBroker {
  // Guards every field below. A test that sets up or dropStream directly must hold it and then
  // notify cv, or a waiting watchOnce does not notice the change.
  std::mutex mu;
  std::condition_variable cv;
  // When false, requests go unanswered, a new watch ends as kDialFailed and an open one as
  // kReadFailed.
  bool up = true;
  std::deque<Status> pending;  // statuses to stream
  // Ends one connection only: watchOnce clears it on the way out, so the next connection stays up.
  bool dropStream = false;
  int connections = 0;
  std::vector<std::string> requests;
  std::string refusal;

  ControlReply request(const base::Json& r) {
    std::lock_guard l(mu);
    // The empty reply has answered == false, and the request is not recorded.
    if (!up) return {};
    requests.push_back(base::DumpCompact(r));
    return {true, refusal};
  }
  WatchEnd watchOnce(const std::function<void(const Status&)>& onStatus, std::stop_token stop) {
    std::unique_lock l(mu);
    if (!up) return WatchEnd::kDialFailed;
    connections++;
    std::stop_callback wake(stop, [&] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    for (;;) {
      cv.wait(l, [&] { return stop.stop_requested() || !pending.empty() || dropStream || !up; });
      if (stop.stop_requested()) return WatchEnd::kStopped;
      // Checked before the queue, so statuses still pending when the stream drops are kept for the
      // next connection.
      if (dropStream || !up) {
        dropStream = false;
        return WatchEnd::kReadFailed;
      }
      Status s = pending.front();
      pending.pop_front();
      // The callback runs unlocked because mu is not recursive: a request made from inside
      // onStatus would lock it again.
      l.unlock();
      onStatus(s);
      l.lock();
    }
  }
  void stream(const Status& s) {
    std::lock_guard l(mu);
    pending.push_back(s);
    cv.notify_all();
  }
  std::vector<std::string> got() {
    std::lock_guard l(mu);
    return requests;
  }
};

// An added computer with no session. The headline is filled in by hand, since nothing on this path
// computes one.
Status added() {
  Status s;
  s.App = "Tavilo";
  s.Enrolled = true;
  s.AppURL = "http://localhost:8788";
  s.Headline = {"Reachable from your browser", "ready"};
  return s;
}

class ServiceTrayTest : public testing::Test {
 protected:
  void start(bool addOnStart = false) {
    // Swapped in before the tray exists, so even its first question reaches the fake; the previous
    // set is kept for TearDown to restore.
    previous_ = platform::dialog::SetDefault(dialogs_);
    auto icon = std::make_unique<FakeTray>();
    // Ownership moves to the tray below, so this raw pointer is valid only until tray_.reset().
    icon_ = icon.get();
    ServiceTrayOptions o;
    o.displayName = "Tavilo Local";
    o.addOnStart = addOnStart;
    o.request = [this](const base::Json& r) { return broker_.request(r); };
    o.watchOnce = [this](const auto& f, std::stop_token s) { return broker_.watchOnce(f, s); };
    o.openURL = [this](const std::string& url) {
      std::lock_guard l(mu_);
      opened_.push_back(url);
    };
    o.startOwnerHelper = [this] {
      helperStarted_ = true;
      return [this] { helperStopped_ = true; };
    };
    o.clock = &clock_;
    tray_ = std::make_unique<ServiceTray>(std::move(icon), o);
    // Run blocks until the icon closes, so it gets its own thread; its Error must test false when
    // it returns.
    runner_ = std::jthread([this] { EXPECT_FALSE(tray_->Run()); });
    // The helper starts once every item is in place and known to the tray.
    ASSERT_TRUE(base::Eventually([&] { return helperStarted_.load(); }));
  }
  // The order matters: Quit lets Run return, join waits for that, and only then is the tray
  // destroyed, while the clock and the fixture members its callbacks use still exist. The joinable
  // check covers a test that has already joined, and the null checks a test that never called
  // start.
  void TearDown() override {
    if (icon_) icon_->Quit();
    if (runner_.joinable()) runner_.join();
    tray_.reset();
    if (previous_) platform::dialog::SetDefault(previous_);
  }
  // Sends one status and waits until the watch thread has taken it, so successive calls are
  // applied in order. A failed ASSERT in here leaves only this helper, not the test that called
  // it.
  void streamAndWait(const Status& s) {
    broker_.stream(s);
    ASSERT_TRUE(base::Eventually([&] {
      std::lock_guard l(broker_.mu);
      return broker_.pending.empty();
    }));
    std::this_thread::sleep_for(5ms);  // the update itself runs right after the pop
  }
  std::vector<std::string> opened() {
    std::lock_guard l(mu_);
    return opened_;
  }

  base::FakeClock clock_;
  FakeBroker broker_;
  std::shared_ptr<FakeDialogs> dialogs_ = std::make_shared<FakeDialogs>();
  std::shared_ptr<platform::dialog::Dialogs> previous_;
  FakeTray* icon_ = nullptr;
  std::unique_ptr<ServiceTray> tray_;
  std::jthread runner_;
  // Guards opened_, which the tray's threads append to while the test reads it.
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::atomic<bool> helperStarted_{false}, helperStopped_{false};
};

TEST_F(ServiceTrayTest, StartsConnectingAndCloseStopsTheOwnerHelper) {
  start();
  EXPECT_EQ(icon_->Tooltip(), "Tavilo Local");
  EXPECT_EQ(icon_->At(tray_->items().state).title, "Connecting to Tavilo…");
  EXPECT_EQ(icon_->Items().size(), 10u);
  icon_->Click(tray_->items().close);
  // Joined here so that Run has returned, and the helper's stop operation has had its turn, before
  // the flag is read.
  runner_.join();
  EXPECT_TRUE(helperStopped_);
  // Counted before TearDown adds a Quit of its own.
  EXPECT_EQ(icon_->Quits(), 1);
}

// Balloons come from comparing each status with the stored one. An active first status gives the
// first balloon, the same status after the reconnect gives none, and a status without a session
// gives the second. A balloon for the repeat would take index 1 from "Session ended".
TEST_F(ServiceTrayTest, SessionBalloonsFollowTheStoredStatusAcrossReconnects) {
  start();
  Status s = added();
  s.Session = SessionStatus{true, "a@example.com is viewing."};
  streamAndWait(s);  // already active at the first status
  ASSERT_TRUE(base::Eventually([&] { return icon_->Balloons().size() == 1; }));
  EXPECT_EQ(icon_->Balloons()[0].title, "A browser is controlling this computer");
  {
    std::lock_guard l(broker_.mu);
    broker_.dropStream = true;
    broker_.cv.notify_all();
  }
  // After a read failure the tray waits on the injected clock before it dials again. The clock is
  // advanced on each poll, because a single step could come before the watch thread has started
  // waiting.
  ASSERT_TRUE(base::Eventually([&] {
    clock_.Advance(1s);
    std::lock_guard l(broker_.mu);
    return broker_.connections == 2;
  }));
  streamAndWait(s);  // the same session after the stream came back: no balloon
  streamAndWait(added());
  ASSERT_TRUE(base::Eventually([&] { return icon_->Balloons().size() == 2; }));
  EXPECT_EQ(icon_->Balloons()[1].title, "Session ended");
  EXPECT_TRUE(icon_->At(tray_->items().pause).visible);
}

TEST_F(ServiceTrayTest, AddOnStartSendsOnceAndOpensTheApprovalPageOnce) {
  start(true);
  // Not enrolled, not working and nothing pending, which is the state in which addOnStart sends
  // its request.
  Status s;
  s.App = "Tavilo";
  streamAndWait(s);
  ASSERT_TRUE(base::Eventually([&] { return broker_.got().size() == 1; }));
  EXPECT_EQ(broker_.got()[0], R"({"command":"add"})");
  streamAndWait(s);  // a second status does not add again
  Status pending = s;
  pending.Working = true;
  pending.PendingCode = PendingCode{"ABCDEFGH", "ABCD-EFGH", "http://localhost:8788/approve?code=ABCDEFGH", {}};
  streamAndWait(pending);
  streamAndWait(pending);
  ASSERT_TRUE(base::Eventually([&] { return opened().size() == 1; }));
  // Gives a wrong second opening time to show up before the list is compared.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(opened(), std::vector<std::string>{"http://localhost:8788/approve?code=ABCDEFGH"});
  EXPECT_EQ(broker_.got().size(), 1u);
}

TEST_F(ServiceTrayTest, OpenToAddDoesNothingWhenAddedPendingOrWorking) {
  start(true);
  Status s = added();
  streamAndWait(s);
  // Nothing is expected, so there is no event to poll for; the sleep gives a stray request or page
  // time to appear.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(broker_.got().empty());
  EXPECT_TRUE(opened().empty());
}

// The broker never streams a new status here, so all three requests derive from the same one:
// Paused gives "resume", AllowTerminal false gives "on":true, and a session that is present but
// not yet active can still be disconnected.
TEST_F(ServiceTrayTest, ClicksBecomeRequestsFromTheLastStatus) {
  start();
  Status s = added();
  s.Paused = true;
  s.AllowTerminal = false;
  s.Session = SessionStatus{false, ""};
  streamAndWait(s);
  EXPECT_EQ(icon_->At(tray_->items().pause).title, "Resume remote access");
  icon_->Click(tray_->items().pause);
  icon_->Click(tray_->items().terminal);
  icon_->Click(tray_->items().disconnect);
  ASSERT_TRUE(base::Eventually([&] { return broker_.got().size() == 3; }));
  EXPECT_EQ(broker_.got(), (std::vector<std::string>{R"({"command":"resume"})",
                                                     R"({"command":"allow-terminal","on":true})",
                                                     R"({"command":"disconnect"})"}));
  // With the computer added and no code pending, this item opens AppURL.
  icon_->Click(tray_->items().action);
  ASSERT_TRUE(base::Eventually([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened()[0], "http://localhost:8788");
}

TEST_F(ServiceTrayTest, VerifyYesSendsTheCode) {
  start();
  Status s = added();
  s.Session = SessionStatus{true, "x"};
  s.Identity = IdentityStatus{"1111-2222", {}};
  streamAndWait(s);
  // Scripted before the click, so the answer is ready when the dialog opens.
  dialogs_->Script(kVerifyTitle, platform::dialog::kIdYes);
  icon_->Click(tray_->items().verify);
  ASSERT_TRUE(base::Eventually([&] { return broker_.got().size() == 1; }));
  EXPECT_EQ(broker_.got()[0], R"({"command":"verify","code":"1111-2222"})");
}

TEST_F(ServiceTrayTest, AnUnreachableBrokerShowsTheServiceMessageOnEveryClick) {
  start();
  streamAndWait(added());
  {
    std::lock_guard l(broker_.mu);
    // This ends the open stream as well as leaving later requests unanswered.
    broker_.up = false;
    broker_.cv.notify_all();
  }
  const std::string text =
      "The Tavilo Local Windows service isn't responding. Start it from Services or restart this PC.";
  dialogs_->Script("Tavilo Local", platform::dialog::kIdOk);
  icon_->Click(tray_->items().disconnect);
  icon_->Click(tray_->items().disconnect);
  ASSERT_TRUE(base::Eventually([&] { return dialogs_->History().size() == 2; }));
  EXPECT_EQ(dialogs_->History()[0].text, text);
  EXPECT_EQ(dialogs_->History()[1].text, text);
  EXPECT_EQ(icon_->At(tray_->items().state).title, "Reachable from your browser");  // the last status stays
}

TEST_F(ServiceTrayTest, AllowAnswerIsSentOnlyForTheAccountAskedAbout) {
  start();
  Status s;
  s.App = "Tavilo";
  s.Working = true;
  // AllowInSeconds is 0, so Yes can be answered without advancing the clock.
  s.PendingComputer = PendingComputer{"a@example.com", false, 0, "w"};
  streamAndWait(s);
  const std::string title = "Tavilo Local: allow a@example.com?";
  // The question opens on another thread, so the test waits for it before answering.
  ASSERT_TRUE(dialogs_->WaitOpen(title));
  dialogs_->Answer(title, platform::dialog::kIdYes);
  ASSERT_TRUE(base::Eventually([&] { return broker_.got().size() == 1; }));
  EXPECT_EQ(broker_.got()[0], R"({"command":"allow","accountEmail":"a@example.com"})");
}

}  // namespace
}  // namespace agent
