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
    c.Serve = [this, signals](agent::Model&, std::function<void()>) {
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
  hooks.AddToAccount = [&](agent::Model&) {
    adds++;
    return base::Error::New("no server");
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
  hooks.AddToAccount = [&](agent::Model&) {
    adds++;
    return base::Error::New("no server");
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

}  // namespace
}  // namespace cli
