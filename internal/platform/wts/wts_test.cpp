/*
 * Runs the fake and the Linux session backings through one contract, so a difference between them
 * fails a test. The typed suite repeats one body per backing by way of adapters with equal member
 * names: each sets up sessions in its own manner, then hands out the common interface. The Linux
 * side talks to a pretend logind on a private bus and starts real processes, so its tests skip
 * when no bus comes up. The remaining tests cover the id conversion, behaviour particular to
 * Linux, and the fake's scripted failures and recorded starts.
 */
#include "internal/platform/wts/wts.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/platform/commandline/command_line.h"
#include "internal/platform/session/test_logind.h"
#include "internal/platform/wts/fake_wts.h"

namespace platform::wts {
namespace {

using namespace std::chrono_literals;
using session::testing::FakeLogind;
using session::testing::TestBus;

// getpwuid returns storage that a later call may overwrite, so the fields are copied into strings
// at once. A uid without a passwd entry gives a User with only the uid set.
User userOf(uid_t uid) {
  passwd* pw = getpwuid(uid);
  return pw ? User{uid, pw->pw_gid, pw->pw_name, pw->pw_dir, pw->pw_shell} : User{uid};
}

// Ignores the logind id, since the fake is told its session numbers outright.
struct FakeBacking {
  FakeSessions fake;
  bool ready() { return true; }
  // A signed-in session `number` (logind's id `id`) of `uid`, with `pid` in it.
  void add(const std::string&, uint32_t number, uid_t uid, bool active, pid_t pid) {
    fake.AddSession(number, userOf(uid), {"HOME=" + userOf(uid).home});
    if (active) fake.SetActiveConsole(number);
    fake.SetProcessSession(pid, number);
  }
  void outside(pid_t pid) { fake.SetProcessSession(pid, 0); }
  Sessions& sessions() { return fake; }
};

// The number isn't passed on here, so the one a test names must be what the id converts to, as
// 0x40000001 is for "c1". The members are built from the top: logind and linux both need the
// address of a bus that is already there, and both are destroyed before it.
struct LinuxBacking {
  TestBus bus;
  FakeLogind logind{bus.address()};
  std::unique_ptr<Sessions> linux = NewLinuxSessions({.systemBus = bus.address()});
  bool ready() { return bus.ready() && logind.ready(); }
  void add(const std::string& id, uint32_t, uid_t uid, bool active, pid_t pid) {
    logind.AddSession({.id = id, .pid = pid, .uid = static_cast<uint32_t>(uid), .active = active});
  }
  void outside(pid_t) {}  // logind answers NoSessionForPID for any other process
  Sessions& sessions() { return *linux; }
};

template <class B>
class SessionsContractTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the bodies needn't check for a bus
  // themselves.
  void SetUp() override {
    if (!backing.ready()) GTEST_SKIP() << "dbus-daemon couldn't start a bus of the test's own";
  }
  B backing;
};
using Backings = ::testing::Types<FakeBacking, LinuxBacking>;
TYPED_TEST_SUITE(SessionsContractTest, Backings);

TYPED_TEST(SessionsContractTest, TheConsoleSessionItsUserAndTheSessionsOfProcesses) {
  // The fixture's base depends on the type parameter, so its members are found only through
  // this->.
  Sessions& wts = this->backing.sessions();
  EXPECT_EQ(wts.ActiveConsoleSessionId(), kNoSession);
  pid_t parent = getppid();
  // The inactive session goes in first: a console chosen by order instead of by the active flag
  // would come out as 0x40000001, not 4.
  this->backing.add("c1", 0x40000001, getuid(), false, parent);
  this->backing.add("4", 4, getuid(), true, getpid());
  EXPECT_EQ(wts.ActiveConsoleSessionId(), 4u);

  auto own = wts.ProcessSessionId(getpid());
  ASSERT_TRUE(own.ok()) << own.error().Text();
  EXPECT_EQ(*own, 4u);
  // 99 is no session here, so an error fails the comparison too.
  EXPECT_EQ(wts.ProcessSessionId(parent).value_or(99), 0x40000001u);

  auto user = wts.SessionUser(4);
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_EQ(user->uid, getuid());
  EXPECT_EQ(user->name, userOf(getuid()).name);
  auto env = wts.UserEnvironment(4);
  ASSERT_TRUE(env.ok()) << env.error().Text();
  EXPECT_NE(std::find(env->begin(), env->end(), "HOME=" + userOf(getuid()).home), env->end());

  // Session 0 counts as existing with nobody signed in, while 7 was never added; the two must give
  // different errors.
  EXPECT_TRUE(base::Is(wts.SessionUser(0).error(), ErrNoToken));
  EXPECT_TRUE(base::Is(wts.SessionUser(7).error(), ErrNoSuchSession));
  EXPECT_TRUE(base::Is(wts.UserEnvironment(7).error(), ErrNoSuchSession));
  EXPECT_TRUE(base::Is(wts.StartProcess(7, {.commandLine = "/bin/true"}).error(), ErrNoSuchSession));
  EXPECT_TRUE(base::Is(wts.StartProcess(0, {.commandLine = "/bin/true"}).error(), ErrNoToken))
      << "session 0 has no user";
  // Session 4 exists and has a user, which leaves only the command line to refuse. The long one
  // has 10 + 32767 = 32777 bytes, 10 over the limit.
  EXPECT_TRUE(base::Is(wts.StartProcess(4, {.commandLine = ""}).error(), ErrInvalidParameter));
  EXPECT_TRUE(base::Is(wts.StartProcess(4, {.commandLine = "/bin/true " + std::string(kMaxCommandLineBytes, 'a')}).error(),
                       ErrInvalidParameter));
}

TEST(SessionNumberTest, LogindIdsToWindowsNumbers) {
  struct Case {
    const char* id;
    std::optional<uint32_t> number;
  };
  const Case kCases[] = {
      {"1", 1u},         {"42", 42u},       {"c2", 0x40000002u}, {"", std::nullopt},   {"0", std::nullopt},
      {"01", std::nullopt}, {"c", std::nullopt}, {"x3", std::nullopt}, {"3a", std::nullopt},
      {"1073741824", std::nullopt},  // would run into the "c" numbers
      {"-1", std::nullopt},
  };
  for (const auto& c : kCases) {
    // Puts the id into a failure's message, where the comparison alone would show just the
    // numbers.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(SessionNumber(c.id), c.number);
  }
}

// Holds no Sessions object: each test makes its own, as one of them needs a different procRoot.
class LinuxSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.ready() || !logind_.ready()) GTEST_SKIP() << "dbus-daemon couldn't start a bus of the test's own";
  }
  std::string output(const std::string& name) { return base::ReadFile(dir_.Path(name)).value_or("<none>"); }

  base::TempDir dir_;
  TestBus bus_;
  FakeLogind logind_{bus_.address()};
};

TEST_F(LinuxSessionsTest, TheUsersEnvironmentHasTheSessionsDesktop) {
  // A process of the session, as /proc shows it, with its display.
  std::string proc = dir_.Path("proc");
  std::filesystem::create_directories(proc + "/321");
  ASSERT_FALSE(base::WriteFileAtomic(proc + "/321/environ",
                                     std::string("DISPLAY=:7\0XDG_SESSION_ID=5\0SECRET=no\0", 36), 0600));
  // logind is given this test's own pid, which has no folder under the made-up proc; the display
  // stands only in the environ of 321.
  logind_.AddSession({.id = "5", .pid = getpid()});
  auto wts = NewLinuxSessions({.systemBus = bus_.address(), .procRoot = proc});
  auto env = wts->UserEnvironment(5);
  ASSERT_TRUE(env.ok()) << env.error().Text();
  auto has = [&](const std::string& e) { return std::find(env->begin(), env->end(), e) != env->end(); };
  EXPECT_TRUE(has("DISPLAY=:7"));
  EXPECT_TRUE(has("XDG_SESSION_ID=5"));
  EXPECT_TRUE(has("USER=" + userOf(getuid()).name));
  EXPECT_FALSE(has("SECRET=no")) << "only the desktop's variables come from its processes";

  // The machine root's folders, as Windows' system variables, and no other
  // variable of this process.
  setenv("ProgramData", "/machine/ProgramData", 1);
  // Set in the same way as ProgramData, so only its name can keep it out.
  setenv("TAVILO_WTS_TEST_OTHER", "no", 1);
  // Asks the object made before setenv, so the variables have to be read at the call, not at
  // construction.
  auto withRoot = wts->UserEnvironment(5);
  // Unset ahead of the assertions: a failing ASSERT returns at once and would leave them set for
  // later tests.
  unsetenv("ProgramData");
  unsetenv("TAVILO_WTS_TEST_OTHER");
  ASSERT_TRUE(withRoot.ok()) << withRoot.error().Text();
  EXPECT_NE(std::find(withRoot->begin(), withRoot->end(), "ProgramData=/machine/ProgramData"), withRoot->end());
  EXPECT_EQ(std::find(withRoot->begin(), withRoot->end(), "TAVILO_WTS_TEST_OTHER=no"), withRoot->end());
}

TEST_F(LinuxSessionsTest, AProcessStartsInTheSessionWithTheGivenEnvironmentAndFolder) {
  logind_.AddSession({.id = "5", .pid = getpid()});
  auto wts = NewLinuxSessions({.systemBus = bus_.address()});
  // "out" is a relative path, so the file's place shows the working folder as well as pwd does.
  // Exit code 3 can't be mistaken for plain success.
  std::string script = "echo \"$GREETING\" > out; pwd >> out; id -u >> out; exit 3";
  auto p = wts->StartProcess(5, {.commandLine = commandline::Join({"/bin/sh", "-c", script}),
                                 .environment = {"GREETING=hello there"}, .workingFolder = dir_.path()});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto code = (*p)->Wait(30s);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, std::optional<int>(3));
  EXPECT_EQ(output("out"), "hello there\n" + dir_.path() + "\n" + std::to_string(geteuid()) + "\n");
  // The ended process's pid may name no process, which is an error, or one outside any session,
  // which is 0; both pass.
  auto started = wts->ProcessSessionId((*p)->Pid());
  EXPECT_TRUE(!started.ok() || *started == 0u) << "an ended process";

  // Sleeps longer than the 30 s wait below, so an end within that wait comes from Terminate.
  auto sleeper = wts->StartProcess(5, {.commandLine = "/bin/sleep 60"});
  ASSERT_TRUE(sleeper.ok());
  // The fallback -1 keeps an error apart from nullopt, which here means still running.
  EXPECT_EQ((*sleeper)->Wait(0ms).value_or(std::optional<int>(-1)), std::nullopt);
  ASSERT_FALSE((*sleeper)->Terminate());
  // Here the fallback is nullopt, as an ended process must have a code: 128 + 9 = 137 for one
  // killed by SIGKILL.
  EXPECT_EQ((*sleeper)->Wait(30s).value_or(std::nullopt), std::optional<int>(128 + SIGKILL));

  // The quotes keep the spaces inside the program's name; without them it would end at "no".
  EXPECT_TRUE(base::Is(wts->StartProcess(5, {.commandLine = "\"" + dir_.Path("no such program") + "\""}).error(),
                       ErrFileNotFound));
  EXPECT_TRUE(base::Is(wts->ProcessSessionId(-5).error(), ErrInvalidParameter));
}

TEST_F(LinuxSessionsTest, AsRootTheProcessRunsAsTheSessionsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can start a process as another user";
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The shell running as nobody must be able to create its output file in a folder it doesn't own.
  chmod(dir_.path().c_str(), 0777);
  logind_.AddSession({.id = "6", .pid = 1, .uid = nobody->pw_uid});
  auto wts = NewLinuxSessions({.systemBus = bus_.address()});
  // Each round writes a file of its own, so the second can't pass on what the first left behind.
  for (auto [as, file, uid] : {std::tuple{Account::kSessionUser, "user", nobody->pw_uid},
                               std::tuple{Account::kSelf, "self", geteuid()}}) {
    SCOPED_TRACE(file);
    auto p = wts->StartProcess(6, {.commandLine = commandline::Join({"/bin/sh", "-c", std::string("id -u > ") + file}),
                                   .workingFolder = dir_.path(), .as = as});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    ASSERT_EQ((*p)->Wait(30s).value_or(std::nullopt), std::optional<int>(0));
    EXPECT_EQ(output(file), std::to_string(uid) + "\n");
  }
}

TEST(FakeSessionsTest, StartsAreRecordedAndFailuresScripted) {
  FakeSessions wts;
  wts.AddSession(2, {.uid = 1000, .name = "ann"}, {"HOME=/home/ann"});
  // A scripted failure is used up by one call: the first start fails and the next succeeds.
  wts.Fail("start", ErrAccessDenied);
  EXPECT_TRUE(base::Is(wts.StartProcess(2, {.commandLine = "app.exe"}).error(), ErrAccessDenied));
  auto p = wts.StartProcess(2, {.commandLine = "\"C:\\Program Files\\Tavilo\\tavilo-app.exe\"", .environment = {"A=b"}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(wts.ProcessSessionId((*p)->Pid()).value_or(0), 2u);
  // The fake's process runs until Terminate is called, then reports 137 like a killed one on
  // Linux.
  EXPECT_EQ((*p)->Wait(0ms).value_or(std::optional<int>(-1)), std::nullopt);
  ASSERT_FALSE((*p)->Terminate());
  EXPECT_EQ((*p)->Wait(0ms).value_or(std::nullopt), std::optional<int>(137));
  // Two starts were tried, but the one that failed isn't recorded.
  ASSERT_EQ(wts.Starts().size(), 1u);
  EXPECT_EQ(wts.Starts()[0].options.environment, std::vector<std::string>{"A=b"});
  wts.Fail("session", ErrAccessDenied);
  // Pid 1 was never given a session, so once the scripted error is spent the ordinary one for an
  // unknown process returns.
  EXPECT_TRUE(base::Is(wts.ProcessSessionId(1).error(), ErrAccessDenied));
  EXPECT_TRUE(base::Is(wts.ProcessSessionId(1).error(), ErrInvalidParameter));
}

}  // namespace
}  // namespace platform::wts
