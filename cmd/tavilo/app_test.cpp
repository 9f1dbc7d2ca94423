#include "cmd/tavilo/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/agent/control.h"
#include "internal/agent/loop.h"
#include "internal/base/testing.h"
#include "internal/platform/tray/fake_tray.h"

namespace cli {
namespace {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("app-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("LOCALAPPDATA", dir.c_str(), 1);
    e.Name = "local";
    e.AppName = "Tavilo Local";
    e.dir = "tavilo-local";
    e.AppURL = e.ServerURL = "http://127.0.0.1:8787";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Log() {
    std::ifstream f(dir / "tavilo-local" / "logs" / "tavilo-local.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // A control channel whose server sends the process `signals` SIGINTs and
  // then serves until closed.
  AppControl Control(int signals) {
    AppControl c;
    c.Listen = [] { return base::Error(); };
    c.Serve = [this, signals](agent::Loop&, agent::ControlModel&, std::function<void()>) {
      for (int i = 0; i < signals; i++) kill(getpid(), SIGINT);
      std::unique_lock l(mu);
      cv.wait(l, [&] { return closed; });
    };
    c.Close = [this] {
      std::lock_guard l(mu);
      closed = true;
      cv.notify_all();
    };
    return c;
  }

  std::filesystem::path dir;
  env::Environment e;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

TEST_F(AppTest, SecondInterruptDoesNotCutTheQuitShort) {
  int adds = 0;
  AppHooks hooks;
  hooks.Account = [&](agent::Model&) {
    agent::AccountOps ops;
    ops.AddToAccount = [&](const std::string& name, bool open) {
      adds++;
      EXPECT_EQ(name, "");
      EXPECT_TRUE(open) << "the start-up addition opens the approval page";
      return base::Error::New("no server");
    };
    return ops;
  };
  EXPECT_EQ(RunApp(false, e, Control(2), hooks), 0);
  std::string log = Log();
  EXPECT_NE(log.find("Tavilo Local "), std::string::npos) << log;
  EXPECT_NE(log.find(" (local) starting\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
  EXPECT_EQ(adds, 0) << "\"run\" starts no addition";
}

TEST_F(AppTest, StartedWithoutArgumentsAddsAnUnenrolledComputerOnce) {
  int adds = 0;
  AppHooks hooks;
  hooks.Interactive = false;
  hooks.Account = [&](agent::Model&) {
    agent::AccountOps ops;
    ops.AddToAccount = [&](const std::string& name, bool open) {
      adds++;
      EXPECT_EQ(name, "");
      EXPECT_TRUE(open) << "the start-up addition opens the approval page";
      return base::Error::New("no server");
    };
    return ops;
  };
  EXPECT_EQ(RunApp(true, e, Control(1), hooks), 0);
  EXPECT_EQ(adds, 1);
  std::string log = Log();
  EXPECT_NE(log.find("add on start: no server\n"), std::string::npos) << log;
  EXPECT_NE(log.find("running outside a signed-in session: this computer's screen can't be shown\n"),
            std::string::npos);
}

TEST_F(AppTest, HeldLockOrBrokenSocket) {
  AppControl c;
  c.Listen = [] { return base::Error::New("already running"); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunApp(false, e, c, {}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tavilo is already running.\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "tavilo-local" / "logs")) << "the log is not touched";

  std::string boxed;
  AppHooks hooks;
  hooks.Windowed = true;
  hooks.Message = [&](const std::string& t) { boxed = t; };
  c.Listen = [] { return base::Error::New("bind: permission denied"); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunApp(false, e, c, hooks), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("control socket: bind: permission denied\n"),
            std::string::npos);
  EXPECT_EQ(boxed, "Tavilo couldn't start: bind: permission denied");
}

// Hands the app a fake icon that outlives it, so the test can look at it
// after the app has ended.
class BorrowedIcon : public platform::tray::Tray {
 public:
  explicit BorrowedIcon(platform::tray::FakeTray& f) : f_(f) {}
  base::Error Run(std::function<void()> r, std::function<void()> x) override { return f_.Run(r, x); }
  void SetIcon(const std::string& ico) override { f_.SetIcon(ico); }
  void SetTooltip(const std::string& t) override { f_.SetTooltip(t); }
  int AddItem(const std::string& t, const std::string& tip) override { return f_.AddItem(t, tip); }
  int AddCheckItem(const std::string& t, const std::string& tip, bool c) override { return f_.AddCheckItem(t, tip, c); }
  void AddSeparator() override { f_.AddSeparator(); }
  void SetTitle(int id, const std::string& t) override { f_.SetTitle(id, t); }
  void Show(int id) override { f_.Show(id); }
  void Hide(int id) override { f_.Hide(id); }
  void SetChecked(int id, bool c) override { f_.SetChecked(id, c); }
  void Disable(int id) override { f_.Disable(id); }
  std::optional<int> WaitClick() override { return f_.WaitClick(); }
  void Quit() override { f_.Quit(); }
  bool Notify(const std::string& t, const std::string& x) override { return f_.Notify(t, x); }

 private:
  platform::tray::FakeTray& f_;
};

// The tray's menu reaches the model through the app's wiring: a toggle comes
// back as a check mark, and the quit item ends the app.
TEST_F(AppTest, TrayMenuDrivesTheModelAndQuits) {
  platform::tray::FakeTray fake;
  auto* icon = &fake;
  AppHooks hooks;
  hooks.NewIcon = [icon] { return std::make_unique<BorrowedIcon>(*icon); };
  std::jthread user([&] {
    ASSERT_TRUE(base::Eventually([&] { return icon->Find("Quit Tavilo") >= 0; }));
    int keep = icon->Find("Keep this computer reachable");
    ASSERT_TRUE(base::Eventually([&] { return icon->At(keep).check; }));
    EXPECT_FALSE(icon->At(keep).checked);
    icon->Click(keep);
    EXPECT_TRUE(base::Eventually([&] { return icon->At(keep).checked; })) << "the model's status comes back";
    EXPECT_EQ(icon->At(icon->Find("Add this computer")).visible, true);
    icon->Click(icon->Find("Quit Tavilo"));
  });
  EXPECT_EQ(RunApp(false, e, Control(0), hooks), 0);
  user.join();
  EXPECT_GE(icon->Quits(), 1);
  EXPECT_FALSE(icon->Running()) << "the quit ends the icon";
  std::string log = Log();
  EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
  std::ifstream settings(dir / "tavilo-local" / "settings.json");
  std::stringstream ss;
  ss << settings.rdbuf();
  EXPECT_NE(ss.str().find("\"keepReachable\": true"), std::string::npos) << ss.str();
}

// Without a session bus the app runs on without its icon and says why.
TEST_F(AppTest, NoIconStillRuns) {
  platform::tray::FakeTray fake;
  auto* icon = &fake;
  icon->FailRun(base::Error::New("no session bus for the tray icon: nothing set"));
  AppHooks hooks;
  hooks.NewIcon = [icon] { return std::make_unique<BorrowedIcon>(*icon); };
  // The server signals once the tray has had its chance to start.
  AppControl c = Control(0);
  c.Serve = [&](agent::Loop& loop, agent::ControlModel& model, std::function<void()>) {
    ASSERT_TRUE(base::Eventually([&] { return Log().find("tray: ") != std::string::npos; }));
    // The model belongs to the loop, like every request the real server makes.
    std::string app;
    loop.Call([&] { app = model.CurrentStatus().App; });
    EXPECT_EQ(app, "Tavilo Local");
    kill(getpid(), SIGINT);
    std::unique_lock l(mu);
    cv.wait(l, [&] { return closed; });
  };
  EXPECT_EQ(RunApp(false, e, c, hooks), 0);
  std::string log = Log();
  EXPECT_NE(log.find("tray: no session bus for the tray icon: nothing set\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
}

// An interrupt that arrives as the app finishes quitting, when nothing takes
// signals any more, ends neither the quit nor the process.
TEST_F(AppTest, InterruptDuringTheLastStepsIsTakenQuietly) {
  AppControl c = Control(1);
  auto close = c.Close;
  c.Close = [close] {
    // Directed at this thread, which blocks it: only this thread can take it.
    pthread_kill(pthread_self(), SIGINT);
    close();
  };
  EXPECT_EQ(RunApp(false, e, c, {}), 0);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGINT));
  EXPECT_NE(Log().find(" stopped\n"), std::string::npos);
}

// The real control channel in the configuration folder: a second app is
// refused, requests are served through the model, and "quit" ends the app.
TEST_F(AppTest, ControlChannelServesTheModel) {
  int code = -1;
  std::jthread app([&] { code = RunApp(false, e, DefaultAppControl(e), {}); });
  std::vector<std::string> paths = e.SocketPaths();
  ASSERT_TRUE(base::Eventually([&] { return agent::Dial(paths).ok() && Log().find("starting") != std::string::npos; }));

  testing::internal::CaptureStderr();
  EXPECT_EQ(RunApp(false, e, DefaultAppControl(e), {}), 0);
  // The running app logs to the same standard error meanwhile.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Tavilo is already running.\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("starting"), std::string::npos) << "the second app starts nothing: " << err;

  agent::AppReply r = agent::requestApp(paths, "down", {.Command = "keep-reachable", .On = true});
  EXPECT_TRUE(r.OK) << r.Error;
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_TRUE(r.Status->KeepReachable);
  // Nothing waits to be allowed, so the model refuses.
  r = agent::requestApp(paths, "down", {.Command = "allow"});
  EXPECT_FALSE(r.OK);
  EXPECT_NE(r.Error, "down") << "answered by the model, not a transport failure";
  r = agent::requestApp(paths, "down", {.Command = "quit"});
  EXPECT_TRUE(r.OK) << r.Error;
  app.join();
  EXPECT_EQ(code, 0);
  EXPECT_NE(Log().find(" stopped\n"), std::string::npos);
  EXPECT_FALSE(agent::Dial(paths).ok()) << "the socket is closed with the app";
}

}  // namespace
}  // namespace cli
