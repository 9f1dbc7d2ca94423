#include "internal/install/apply_update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/datafolders/data_folders.h"
#include "internal/hostservice/broker_status.h"
#include "internal/install/broker_link.h"
#include "internal/install/machine_root_test_fixture.h"
#include "internal/platform/eventlog/fake_eventlog.h"
#include "internal/platform/services/fake_services.h"
#include "internal/platform/wts/fake_wts.h"

namespace install {
namespace {

using namespace std::chrono_literals;

// Waits of half a second or more (the health polls) pass at once in virtual
// time; shorter ones (a service's stop) take their real time, so the 90 s
// of a failed health check cost no real time while services still get the
// real time they need to stop. With `jumpFrom` 0 every wait passes at once.
class StepClock final : public base::Clock {
 public:
  explicit StepClock(std::chrono::nanoseconds jumpFrom = 500ms) : jumpFrom_(jumpFrom) {}
  base::SteadyTime Now() const override { return std::chrono::steady_clock::now() + skipped(); }
  base::WallTime WallNow() const override { return std::chrono::system_clock::now() + skipped(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, base::SteadyTime deadline,
                 const std::function<bool()>& done) const override {
    auto d = deadline - Now();
    if (d >= jumpFrom_) {
      skipped_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
      return done();
    }
    return cv.wait_until(lock, std::chrono::steady_clock::now() + d, done);
  }
  std::chrono::nanoseconds skipped() const { return std::chrono::nanoseconds(skipped_.load()); }

 private:
  const std::chrono::nanoseconds jumpFrom_;
  mutable std::atomic<int64_t> skipped_{0};
};

// A release's files, name to bytes.
using Files = std::map<std::string, std::string>;

Files filesIn(const std::string& folder) {
  Files out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    out[entry.path().filename().string()] = entry.is_regular_file() ? readAll(entry.path().string()) : "<folder>";
  }
  return out;
}

// A control socket at `path` of the test's own account, answering every
// request with `answer`.
class ForeignSocket {
 public:
  ForeignSocket(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; close(c)) {
        char buf[256];
        if (read(c, buf, sizeof buf) > 0) (void)!write(c, answer_.data(), answer_.size());
      }
    });
  }
  ~ForeignSocket() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::string answer_;
  std::thread thread_;
};

class ApplyUpdateTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    vars_.Unset("TAVILO_SYSTEM");
    std::ofstream(release_ + "/version") << "0.2.0";
    ASSERT_EQ(installSystem({}, e_, m_).Text(), "");
    ASSERT_TRUE(servicesRunning());
    program_ = e_.InstallDir();
    before_ = filesIn(program_);

    stage("0.3.0", {{"version", "0.3.0"}, {e_.dir + "-app.exe", "windowed build 0.3.0"}, {"new.dll", "new"}});
    u_.machine = m_;
    u_.machine.executable = staged_ + "/" + e_.dir + ".exe";
    u_.machine.version = "0.3.0";
    u_.machine.clock = &clock_;
    u_.sessions = &sessions_;
    u_.eventlog = &events_;
    // The broker makes its socket, and listens on it, a moment after its
    // start returns: the jumping clock would spend the whole health wait
    // before a broker under load got there.
    u_.askBroker = [this](const std::string& command, std::chrono::milliseconds exchange) {
      base::Result<agent::Response> r = hostservice::ErrBrokerUnreachable;
      eventually([&] {
        r = askBrokerFor(e_, svc::Default(), command, exchange);
        return r.ok() || !base::Is(r.error(), hostservice::ErrBrokerUnreachable);
      });
      return r;
    };
    // A tray icon of the old version runs in session 3.
    sessions_.AddSession(3, {.uid = 1000, .name = "ann"}, {"HOME=/home/ann"});
    processes_.Add(4242, program_ + "/" + e_.dir + "-app.exe");
    sessions_.SetProcessSession(4242, 3);
  }
  void TearDown() override { base::SetLogFile(nullptr, true); }

  // A staged release in update root/<version>: the console build and `files`.
  void stage(const std::string& version, const Files& files) {
    staged_ = updateRoot(e_) + "/" + version;
    fs::remove_all(staged_);
    fs::create_directories(staged_);
    fs::copy_file(release_ + "/" + e_.dir + ".exe", staged_ + "/" + e_.dir + ".exe",
                  fs::copy_options::overwrite_existing);
    for (const auto& [name, bytes] : files) std::ofstream(staged_ + "/" + name) << bytes;
  }

  bool servicesRunning() {
    auto scm = svc::Default().Connect();
    if (!scm.ok()) return false;
    for (const std::string& name : {e_.dir + "-host", e_.dir + "-broker"}) {
      auto s = (*scm)->Open(name);
      if (!s.ok() || !running(**s)) return false;
    }
    return true;
  }
  std::string servicesLog() const { return readAll(rig_.root().Path("services.log")); }
  base::Json state() {
    auto j = base::ParseJson(readAll(data("system/update.json")));
    return j.ok() ? *j : base::Json();
  }
  std::string stateField(const char* key) { return base::GetString(state(), key).value_or(""); }

  StepClock clock_;
  platform::wts::FakeSessions sessions_;
  platform::eventlog::FakeEventLog events_;
  Update u_;
  std::string program_, staged_;
  Files before_;
};

TEST_F(ApplyUpdateTest, AHealthyReleaseReplacesTheOldOne) {
  std::ofstream(updateRoot(e_) + "/failed") << "0.2.5";
  ASSERT_EQ(applyUpdate(e_, u_).Text(), "");

  Files now = filesIn(program_);
  EXPECT_EQ(now.count(".previous"), 0u);
  EXPECT_EQ(now["version"], "0.3.0");
  EXPECT_EQ(now["new.dll"], "new");
  EXPECT_EQ(readAll(data("run/installed")), "0.3.0");
  EXPECT_EQ(platform::registry::Default().GetString(Hive::kLocalMachine, e_.UninstallKey(), "DisplayVersion").value_or(""),
            "0.3.0");
  EXPECT_FALSE(fs::exists(updateRoot(e_) + "/failed"));
  EXPECT_TRUE(fs::exists(staged_));  // the updater's next check removes it
  EXPECT_EQ(stateField("state"), "updated");
  EXPECT_EQ(stateField("version"), "0.3.0");
  EXPECT_FALSE(state().contains("error"));
  EXPECT_TRUE(servicesRunning());
  EXPECT_NE(servicesLog().find("start " + e_.dir + "-broker --updated\n"), std::string::npos) << servicesLog();
  std::string log = readAll(data("system/update.log"));
  EXPECT_NE(log.find("updating " + program_ + " to 0.3.0"), std::string::npos) << log;
  EXPECT_NE(log.find("updated to 0.3.0"), std::string::npos) << log;

  // The old tray was ended before the swap and opened again in its session.
  EXPECT_EQ(processes_.Terminated(), std::vector<pid_t>{4242});
  auto starts = sessions_.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].session, 3u);
  EXPECT_EQ(starts[0].options.commandLine, "\"" + program_ + "/" + e_.dir + "-app.exe\"");
  EXPECT_EQ(starts[0].options.environment, std::vector<std::string>{"HOME=/home/ann"});
  EXPECT_EQ(starts[0].options.workingFolder, program_);
}

TEST_F(ApplyUpdateTest, ABrokerReportingTheOldVersionForNinetySecondsIsRolledBack) {
  stage("0.3.0", {{"version", "0.2.0"}});  // its broker reports the old version
  auto start = clock_.Now();
  base::Error err = applyUpdate(e_, u_);
  const std::string want = "the broker answered as version \"0.2.0\", enrolled false, online false, working false, "
                           "session false";
  EXPECT_EQ(err.Text(), want);
  EXPECT_GE(clock_.Now() - start, kHealthWait);

  EXPECT_EQ(filesIn(program_), before_);  // byte for byte, new.dll gone, no .previous
  EXPECT_EQ(readAll(updateRoot(e_) + "/failed"), "0.3.0");
  EXPECT_EQ(stateField("state"), "rolledBack");
  EXPECT_EQ(stateField("version"), "0.3.0");
  EXPECT_EQ(stateField("error"), want);
  EXPECT_EQ(readAll(data("run/installed")), "0.2.0");
  EXPECT_TRUE(servicesRunning());
  // Started with "--updated", then again without it.
  std::string log = servicesLog();
  size_t updated = log.find("start " + e_.dir + "-broker --updated\n");
  ASSERT_NE(updated, std::string::npos) << log;
  EXPECT_NE(log.find("start " + e_.dir + "-broker\n", updated), std::string::npos) << log;
  EXPECT_NE(readAll(data("system/update.log")).find("went back to the previous version"), std::string::npos);
  EXPECT_EQ(sessions_.Starts().size(), 1u);
}

TEST_F(ApplyUpdateTest, AnAnswerFromAnotherAccountOnTheBrokersSocketIsNotBelieved) {
  if (geteuid() != 0) GTEST_SKIP() << "the broker runs under an account of its own only when the manager is root";
  stage("0.3.0", {});  // its broker makes no socket
  // The old broker's socket goes with it; then the impostor takes the name.
  auto scm = svc::Default().Connect();
  ASSERT_TRUE(scm.ok());
  auto broker = (*scm)->Open(e_.dir + "-broker");
  ASSERT_TRUE(broker.ok());
  ASSERT_TRUE((*broker)->Control(svc::kControlStop).ok());
  ASSERT_TRUE(eventually([&] { return !fs::exists(data("run/control.sock")); }));
  ForeignSocket impostor(data("run/control.sock"), "{\"ok\":true,\"status\":{\"version\":\"0.3.0\"}}\n");
  base::Error err = applyUpdate(e_, u_);
  EXPECT_EQ(err.Text(), data("run/control.sock") + " isn't the broker's socket");
  EXPECT_EQ(stateField("state"), "rolledBack");
  EXPECT_EQ(filesIn(program_), before_);
}

TEST_F(ApplyUpdateTest, AFailureDuringTheCopyPutsTheOldFilesBack) {
  struct Case {
    const char* name;
    bool restoreFails;
    std::string state;
  };
  const Case cases[] = {{"restore works", false, "failed"}, {"restore fails too", true, "incomplete"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(data("system/update.json")).close();
    u_.adjustSwap = [&](fileswap::FileSwap& s) {
      s.copy = [copies = 0, copy = s.copy](const std::string& from, const std::string& to) mutable {
        if (++copies == 2) return base::Error::New("disk full");
        return copy(from, to);
      };
      if (c.restoreFails) {
        s.rename = [rename = s.rename, previous = s.previous](const std::string& from, const std::string& to) {
          if (from.starts_with(previous + "/") && !to.starts_with(previous)) return base::Error::New("in use");
          return rename(from, to);
        };
      }
    };
    base::Error err = applyUpdate(e_, u_);
    EXPECT_EQ(stateField("state"), c.state);
    EXPECT_EQ(stateField("version"), "0.3.0");
    EXPECT_TRUE(servicesRunning());
    EXPECT_EQ(servicesLog().find("--updated"), std::string::npos);
    if (!c.restoreFails) {
      EXPECT_EQ(err.Text(), "disk full");
      EXPECT_EQ(filesIn(program_), before_);
    } else {
      EXPECT_EQ(err.Text().substr(0, 10), "disk full\n") << err.Text();
      EXPECT_NE(err.Text().find("in use"), std::string::npos);
      EXPECT_EQ(stateField("error"), err.Text());
      EXPECT_TRUE(fs::exists(program_ + "/.previous"));  // kept for the next attempt
    }
  }
}

// apply-update killed (kill -9) at each of its steps in turn, the file
// operations of its swap among them: once it and its watcher are gone the
// services run the old or the new release, whole, and the same update
// applied again succeeds.
TEST_F(ApplyUpdateTest, AKillAtAnyStepLeavesTheMachineReachableAndUpdatable) {
  // Names and digests only: a failure prints no program bytes.
  auto listing = [](const std::string& folder) {
    std::map<std::string, size_t> out;
    for (const auto& [name, bytes] : filesIn(folder)) out[name] = std::hash<std::string>{}(bytes);
    return out;
  };
  const auto old = listing(program_);
  // The old release back in place, its services running.
  auto reinstate = [&] {
    ASSERT_FALSE(stopServices(e_, m_));
    for (const auto& entry : fs::directory_iterator(program_)) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : before_) {
      std::ofstream(program_ + "/" + name, std::ios::binary) << bytes;
      fs::permissions(program_ + "/" + name, fs::perms(0755));
    }
    startServices(e_, m_, false);
    ASSERT_TRUE(servicesRunning());
    ASSERT_EQ(listing(program_), old);
  };
  // Counts every step and file operation in the process that runs the
  // update, and kills it at the k-th; 0 never.
  auto arm = [this](int k, int* count, pid_t updating) {
    auto step = [=] {
      if (getpid() == updating && ++*count == k) raise(SIGKILL);
    };
    u_.reached = [=](const char* name) {
      if (std::string_view(name) != "recovered") step();
    };
    u_.adjustSwap = [=](fileswap::FileSwap& s) {
      s.rename = [=, rename = s.rename](const std::string& a, const std::string& b) {
        step();
        return rename(a, b);
      };
      s.remove = [=, remove = s.remove](const std::string& p) {
        step();
        return remove(p);
      };
      s.link = [=, link = s.link](const std::string& a, const std::string& b) {
        step();
        return link(a, b);
      };
      s.copy = [=, copy = s.copy](const std::string& a, const std::string& b) {
        step();
        return copy(a, b);
      };
    };
  };
  int total = 0;
  arm(0, &total, getpid());
  ASSERT_EQ(applyUpdate(e_, u_).Text(), "");
  ASSERT_GT(total, 10);

  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k) + " of " + std::to_string(total));
    reinstate();
    std::ofstream(data("system/update.json")) << "{\"state\":\"installing\",\"version\":\"0.3.0\"}";

    // Both the update and its watcher hold the pipe: its end says both are gone.
    int done[2];
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
      close(done[0]);
      int count = 0;
      arm(k, &count, getpid());
      (void)applyUpdate(e_, u_);
      _exit(0);
    }
    close(done[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    char byte;
    while (read(done[0], &byte, 1) > 0) {
    }
    close(done[0]);

    EXPECT_TRUE(servicesRunning());
    auto now = listing(program_);
    now.erase(".previous");
    if (now != old) {
      EXPECT_EQ(readAll(program_ + "/version"), "0.3.0");
      EXPECT_EQ(readAll(program_ + "/new.dll"), "new");
    }
    std::string st = stateField("state");
    EXPECT_TRUE(st == "failed" || st == "installing") << st;

    u_.reached = nullptr;
    u_.adjustSwap = nullptr;
    ASSERT_EQ(applyUpdate(e_, u_).Text(), "");
    EXPECT_EQ(stateField("state"), "updated");
    EXPECT_EQ(filesIn(program_).count(".previous"), 0u);
    EXPECT_EQ(readAll(program_ + "/version"), "0.3.0");
    EXPECT_TRUE(servicesRunning());
  }
}

// What the watcher does for an update that died with the services down
// and half the files swapped: the old release back, the services started.
TEST_F(ApplyUpdateTest, TheWatcherPutsBackAHalfDoneSwapAndStartsTheServices) {
  auto held = datafolders::holdDataFolders(e_.SystemDataDir(), "", *m_.security);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  ASSERT_FALSE(stopServices(e_, u_.machine));
  fileswap::FileSwap swap = fileswap::previousInstallation(program_, e_.dir + ".exe");
  swap.copy = [copies = 0, copy = swap.copy](const std::string& from, const std::string& to) mutable {
    if (++copies == 2) return base::Error::New("killed here");
    return copy(from, to);
  };
  ASSERT_TRUE(swap.swap(staged_));
  ASSERT_NE(filesIn(program_), before_);

  base::Error err = recoverServices(e_, u_, **held);
  EXPECT_EQ(err.Text(), "apply-update 0.3.0 ended before it finished");
  EXPECT_EQ(filesIn(program_), before_);
  EXPECT_TRUE(servicesRunning());
  EXPECT_EQ(stateField("state"), "failed");
  EXPECT_EQ(stateField("error"), err.Text());

  // Both services running: nothing to do.
  std::ofstream(data("system/update.json")).close();
  EXPECT_FALSE(recoverServices(e_, u_, **held));
  EXPECT_EQ(stateField("state"), "");
}

TEST_F(ApplyUpdateTest, RefusesToRunOutsideADownloadedUpdate) {
  const std::string want = "apply-update runs only from a downloaded update";
  const std::string elsewhere = rig_.root().Path("elsewhere/0.3.0");
  fs::create_directories(elsewhere);
  const std::string places[] = {
      program_ + "/" + e_.dir + ".exe",
      updateRoot(e_) + "/" + e_.dir + ".exe",
      elsewhere + "/" + e_.dir + ".exe",
      release_ + "/" + e_.dir + ".exe",
  };
  for (const std::string& exe : places) {
    SCOPED_TRACE(exe);
    u_.machine.executable = exe;
    EXPECT_EQ(applyUpdate(e_, u_).Text(), want);
    EXPECT_EQ(filesIn(program_), before_);
    EXPECT_FALSE(fs::exists(data("system/update.json")));
    EXPECT_TRUE(servicesRunning());
    EXPECT_TRUE(processes_.Terminated().empty());
  }
  // The update root is compared ignoring case, as Windows names folders.
  std::string upper = staged_;
  size_t at = upper.rfind("/service/update/");
  ASSERT_NE(at, std::string::npos);
  upper.replace(at, 16, "/SERVICE/Update/");
  u_.machine.executable = upper + "/" + e_.dir + ".exe";
  EXPECT_NE(applyUpdate(e_, u_).Text(), want);
}

TEST_F(ApplyUpdateTest, AServiceThatDoesntStopFailsTheUpdateAndChangesNothing) {
  svc::FakeServices scm;
  for (const svc::Config& c : {hostService(e_, "x"), brokerService(e_, "x")}) {
    auto s = (*scm.Connect())->Create(c);
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Start({}));
  }
  scm.StopLeavesPending(e_.dir + "-host");
  StepClock instant(0s);
  u_.machine.services = &scm;
  u_.machine.clock = &instant;
  base::Error err = applyUpdate(e_, u_);
  EXPECT_EQ(err.Text(), "the host service didn't stop");
  EXPECT_GE(instant.skipped(), kServiceStopWait - kServiceStopPoll);
  EXPECT_EQ(stateField("state"), "failed");
  EXPECT_EQ(stateField("error"), err.Text());
  EXPECT_EQ(filesIn(program_), before_);
  // Started again, the broker without "--updated".
  EXPECT_EQ(scm.Started(e_.dir + "-broker"), (std::vector<std::vector<std::string>>{{}, {}}));
  EXPECT_TRUE(processes_.Terminated().empty());
}

TEST_F(ApplyUpdateTest, UnsecuredDataFoldersAreReportedToTheEventLogAndWriteNoState) {
  ASSERT_EQ(chown(data("run").c_str(), 1000, 1000), 0);
  base::Error err = applyUpdate(e_, u_);
  EXPECT_EQ(err.Text().rfind(e_.AppName + " 0.3.0 didn't install, as Tavilo's folders in ProgramData aren't secure: ", 0),
            0u)
      << err.Text();
  auto events = events_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, e_.dir + "-host");
  EXPECT_EQ(events[0].message, err.Text());
  EXPECT_FALSE(fs::exists(data("system/update.json")));
  EXPECT_EQ(filesIn(program_), before_);
}

}  // namespace
}  // namespace install
