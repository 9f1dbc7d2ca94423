/*
 * Tests the Session contract on two backings and then the Linux one in detail. The typed suite
 * puts the same questions to LinuxBacking, which sets up a fake logind on a test bus and process
 * folders on disk, and to FakeBacking, so both must give matching answers. The later tests build
 * their own buses to check which session is chosen, which messages appear and where the size
 * limits fall. Lock changes arrive on the watch thread and are awaited with Eventually, while the
 * id and the desktop are computed within the call. Tests that need a bus are skipped where none is
 * ready.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/platform/session/fake_session.h"
#include "internal/platform/session/session.h"
#include "internal/platform/session/test_logind.h"

namespace platform::session {
namespace {

using testing::FakeLogind;
using testing::FakeScreenSaver;
using testing::TestBus;

// Unset before a case, so that the desktop or shell the tests are run from doesn't decide the
// outcome.
constexpr const char* kSessionVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_ID", "XDG_SESSION_TYPE"};

// A process folder of the test's own: one subfolder a process, holding its
// environment as /proc shows it.
class ProcRoot {
 public:
  void Add(int pid, const std::map<std::string, std::string>& vars) {
    std::string text;
    // The zero byte is added as a string of length 1, because appending the literal "\0" would add
    // nothing. {"DISPLAY": ":1"} becomes "DISPLAY=:1" and one zero byte.
    for (const auto& [k, v] : vars) text += k + "=" + v + std::string(1, '\0');
    AddRaw(pid, text);
  }
  // Writes the bytes as they are, for contents that Add can't produce. A second call with the same
  // pid replaces the file.
  void AddRaw(int pid, const std::string& environ) {
    std::filesystem::create_directories(dir.Path(std::to_string(pid)));
    std::ofstream(dir.Path(std::to_string(pid) + "/environ"), std::ios::binary) << environ;
  }
  std::string path() const { return dir.path(); }
  base::TempDir dir;
};

// Each backing, with a way to put it into each state the contract names.
struct LinuxBacking {
  base::ScopedEnv env;
  TestBus system, sessionBus;
  std::unique_ptr<FakeLogind> logind;
  ProcRoot proc;
  // Declared last and so destroyed first: its watch thread ends while the buses and the fake
  // logind still exist.
  std::unique_ptr<Session> session;
  LinuxBacking() {
    for (const char* v : kSessionVariables) env.Unset(v);
    // Leaves logind null, so available() is false and SetUp skips the test before the null
    // `session` is used.
    if (!system.ready() || !sessionBus.ready()) return;
    logind = std::make_unique<FakeLogind>(system.address());
    // This session holds the test's own pid, so the lock watch finds it without XDG_SESSION_ID.
    // Its type "tty" keeps it out of the desktop search.
    logind->AddSession({.id = "c1", .pid = getpid(), .type = "tty"});
    session = NewLinuxSession({system.address(), sessionBus.address(), proc.path()});
  }
  bool available() const { return logind && logind->ready(); }
  Session& get() { return *session; }
  void SignedIn(bool yes) {
    // ProcessSessionId reads the environment at each call, so changing the variables is enough and
    // the session object stays the same.
    for (const char* v : kSessionVariables) env.Unset(v);
    if (yes) env.Set("XDG_SESSION_TYPE", "x11");
  }
  void Lock(bool locked) { logind->SetLocked("c1", locked); }
  void Desktop(const std::string& id, const std::map<std::string, std::string>& vars) {
    // With no display from logind, the variables can come only from the process folder written
    // below.
    logind->AddSession({.id = id, .display = ""});
    auto all = vars;
    all["XDG_SESSION_ID"] = id;
    all["HOME"] = "/home/someone";  // not a desktop variable: not handed on
    // The folder belongs to the user running the test, which SessionEnvironment requires; no
    // process with this number has to exist.
    proc.Add(4242, all);
  }
};

struct FakeBacking {
  FakeSession fake;
  bool available() const { return true; }
  Session& get() { return fake; }
  void SignedIn(bool yes) { fake.SetId(yes ? 1 : 0); }
  void Lock(bool locked) { fake.SetLocked(locked); }
  void Desktop(const std::string& id, std::map<std::string, std::string> vars) {
    // The Linux search returns this variable along with the others, so the fake adds it to give an
    // equal map.
    vars["XDG_SESSION_ID"] = id;
    fake.SetDesktop({id, vars});
  }
};

template <class B>
class SessionContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!backing.available()) GTEST_SKIP() << "dbus-daemon is not installed, so there is no bus for a logind";
  }
  B backing;
};
using Backings = ::testing::Types<LinuxBacking, FakeBacking>;
// Runs each TYPED_TEST below once for each backing.
TYPED_TEST_SUITE(SessionContract, Backings);

TYPED_TEST(SessionContract, ServicesAreSessionZeroUsersAreNot) {
  this->backing.SignedIn(false);
  auto id = this->backing.get().ProcessSessionId();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 0u);
  this->backing.SignedIn(true);
  id = this->backing.get().ProcessSessionId();
  ASSERT_TRUE(id.ok());
  // Only zero against non-zero is compared, as the contract leaves the number of a user's session
  // open.
  EXPECT_NE(*id, 0u);
}

TYPED_TEST(SessionContract, TheLockStateFollowsTheSession) {
  Session& s = this->backing.get();
  // On the Linux backing this first call starts the watch. The answer is false whether the state
  // has been read yet or not.
  EXPECT_FALSE(s.Locked());
  this->backing.Lock(true);
  // On Linux the change travels as a signal to the watch thread, so it may take a moment; the fake
  // passes at the first try.
  EXPECT_TRUE(base::Eventually([&] { return s.Locked(); }));
  this->backing.Lock(false);
  EXPECT_TRUE(base::Eventually([&] { return !s.Locked(); }));
}

TYPED_TEST(SessionContract, TheSignedInDesktopCarriesItsDisplayAndBus) {
  // No desktop exists yet: on Linux the only session is the text one, and the fake still holds its
  // initial error.
  EXPECT_TRUE(this->backing.get().SignedInDesktop().error());
  this->backing.Desktop("c2", {{"DISPLAY", ":42"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus"}});
  auto d = this->backing.get().SignedInDesktop();
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->id, "c2");
  // The maps are compared whole, so HOME getting through, or an empty entry for a variable the
  // process lacks, would fail here.
  EXPECT_EQ(d->env, (std::map<std::string, std::string>{{"DISPLAY", ":42"},
                                                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus"},
                                                          {"XDG_SESSION_ID", "c2"}}));
}

// Each case sets one variable with the other three unset. An empty DISPLAY counts as none and
// gives 0, and a session id alone gives 0 too, since it doesn't show that the session is
// graphical.
TEST(LinuxSession, EachSessionVariableCounts) {
  struct Case {
    const char* name;
    const char* value;
    uint32_t want;
  } cases[] = {{"DISPLAY", ":5", 1},         {"DISPLAY", "", 0},          {"WAYLAND_DISPLAY", "wayland-0", 1},
               {"XDG_SESSION_TYPE", "x11", 1}, {"XDG_SESSION_TYPE", "wayland", 1},
               // A text console or a remote shell is no desktop: like a service, it starts the app through
               // the signed-in user's desktop.
               {"XDG_SESSION_TYPE", "tty", 0}, {"XDG_SESSION_ID", "3", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    base::ScopedEnv env;
    for (const char* v : kSessionVariables) env.Unset(v);
    env.Set(c.name, c.value);
    // The one Default instance serves all cases because it stores nothing about the environment
    // between calls.
    EXPECT_EQ(*Default().ProcessSessionId(), c.want);
  }
}

TEST(LinuxSession, TheSessionNamedByTheEnvironmentIsTheOneWatched) {
  TestBus system;
  if (!system.ready()) GTEST_SKIP() << "dbus-daemon is not installed";
  FakeLogind logind(system.address());
  ASSERT_TRUE(logind.ready());
  // Holds the test's pid, so the lookup by pid would lead here if the name from the environment
  // gave no session.
  logind.AddSession({.id = "ssh", .pid = getpid(), .type = "tty"});
  logind.AddSession({.id = "desk"});
  base::ScopedEnv env;
  env.Set("XDG_SESSION_ID", "desk");  // started onto that desktop from the remote shell
  // Nothing serves this session bus address, so the screen saver can't be the source of a locked
  // state.
  auto s = NewLinuxSession({system.address(), "unix:path=/nonexistent"});
  EXPECT_FALSE(s->Locked());
  logind.SetLocked("ssh", true);
  logind.SetLocked("desk", true);
  EXPECT_TRUE(base::Eventually([&] { return s->Locked(); }));
  logind.SetLocked("ssh", false);
  logind.SetLocked("desk", false);
  EXPECT_TRUE(base::Eventually([&] { return !s->Locked(); }));
}

TEST(LinuxSession, WithoutALogindSessionTheScreenSaverStandsIn) {
  TestBus system, sessionBus;
  if (!system.ready() || !sessionBus.ready()) GTEST_SKIP() << "dbus-daemon is not installed";
  FakeLogind logind(system.address());  // knows no session of this process
  ASSERT_TRUE(logind.ready());
  base::ScopedEnv env;
  env.Unset("XDG_SESSION_ID");
  auto s = NewLinuxSession({system.address(), sessionBus.address()});
  EXPECT_FALSE(s->Locked());
  FakeScreenSaver saver(sessionBus.address());
  // Set before Start, so the state has to come from the read made when the name appears on the
  // bus.
  saver.SetQuietly(true);
  ASSERT_TRUE(saver.Start());
  EXPECT_TRUE(base::Eventually([&] { return s->Locked(); })) << "read when it appears";
  saver.SetActive(false);
  EXPECT_TRUE(base::Eventually([&] { return !s->Locked(); }));
  saver.SetActive(true);
  EXPECT_TRUE(base::Eventually([&] { return s->Locked(); }));
  // The last state was active, so false can come only from the callback for the vanished name,
  // which clears locked_.
  saver.Stop();
  EXPECT_TRUE(base::Eventually([&] { return !s->Locked(); })) << "a screen saver that went away locks nothing";
}

TEST(LinuxSession, WithoutBusesNothingIsLockedAndTheDesktopSaysWhy) {
  base::TempDir dir;
  // Nothing listens at these paths in a fresh folder, so both connections fail and the watch has
  // nothing to subscribe to.
  auto s = NewLinuxSession({"unix:path=" + dir.Path("none"), "unix:path=" + dir.Path("none")});
  EXPECT_FALSE(s->Locked());
  auto d = s->SignedInDesktop();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().Text().find("the system bus can't be reached"), std::string::npos) << d.error().Text();

  TestBus system;
  // Placed after the checks above because they need no bus and so run even where this part is
  // skipped.
  if (!system.ready()) GTEST_SKIP() << "dbus-daemon is not installed";
  // The bus works here but nobody owns logind's name, which Absent tells apart from a logind that
  // fails to answer.
  d = NewLinuxSession({system.address()})->SignedInDesktop();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "logind isn't running, so no signed-in desktop can be found");
}

// Which session SignedInDesktop picks, and what it hands on.
TEST(LinuxSession, TheDesktopIsTheActiveGraphicalSessionWithADisplay) {
  TestBus system;
  if (!system.ready()) GTEST_SKIP() << "dbus-daemon is not installed";
  using Spec = FakeLogind::Spec;
  using Env = std::map<std::string, std::string>;
  // One byte over kMaxText. In the last case this DISPLAY is dropped, the process then shows no
  // display and is passed over, and logind's ":9" is used with the session's id and type.
  const std::string kLong(4097, 'x');
  struct Process {
    int pid;
    Env vars;
  };
  // wantError is only a part of the message, because the full text contains the name of the user
  // running the test.
  struct Case {
    const char* name;
    std::vector<Spec> sessions;
    std::vector<Process> processes;
    std::string wantId;  // empty: an error
    Env wantEnv;
    std::string wantError;
  } cases[] = {
      {"the active one of two",
       {{.id = "a", .active = false}, {.id = "b"}},
       {{10, {{"XDG_SESSION_ID", "a"}, {"DISPLAY", ":1"}}}, {11, {{"XDG_SESSION_ID", "b"}, {"DISPLAY", ":2"}}}},
       "b",
       {{"XDG_SESSION_ID", "b"}, {"DISPLAY", ":2"}}},
      {"a wayland desktop",
       {{.id = "w", .type = "wayland"}},
       {{10, {{"XDG_SESSION_ID", "w"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1"}}}},
       "w",
       {{"XDG_SESSION_ID", "w"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1"}}},
      {"logind's display when no process shows one",
       {{.id = "x", .display = ":7"}},
       {{10, {{"XDG_SESSION_ID", "x"}}}},
       "x",
       {{"DISPLAY", ":7"}, {"XDG_SESSION_ID", "x"}, {"XDG_SESSION_TYPE", "x11"}}},
      {"text consoles, greeters and other users are no desktop",
       {{.id = "t", .type = "tty"}, {.id = "g", .klass = "greeter"}, {.id = "o", .uid = getuid() + 1},
        {.id = "c", .state = "closing"}},
       {{10, {{"XDG_SESSION_ID", "g"}, {"DISPLAY", ":1"}}}},
       "",
       {},
       " isn't signed in to a desktop on this computer"},
      {"a desktop without any display",
       {{.id = "n"}},
       {{10, {{"XDG_SESSION_ID", "n"}}}},
       "",
       {},
       "the desktop session n of "},
      {"a value past 4096 bytes is dropped",
       {{.id = "v", .display = ":9"}},
       {{10, {{"XDG_SESSION_ID", "v"}, {"DISPLAY", kLong}}}},
       "v",
       {{"DISPLAY", ":9"}, {"XDG_SESSION_ID", "v"}, {"XDG_SESSION_TYPE", "x11"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case on the shared bus, so that one case's sessions don't show up in the
    // next.
    FakeLogind logind(system.address());
    ASSERT_TRUE(logind.ready());
    for (const Spec& s : c.sessions) logind.AddSession(s);
    ProcRoot proc;
    for (const Process& p : c.processes) proc.Add(p.pid, p.vars);
    // The result holds its own strings, so the temporary session may go at the end of this line.
    // Locked is never called on it, so no watch thread starts.
    auto d = NewLinuxSession({system.address(), "", proc.path()})->SignedInDesktop();
    if (c.wantId.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_NE(d.error().Text().find(c.wantError), std::string::npos) << d.error().Text();
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->id, c.wantId);
    EXPECT_EQ(d->env, c.wantEnv);
  }
}

TEST(LinuxSession, OversizedPeerValuesAreSkipped) {
  TestBus system;
  if (!system.ready()) GTEST_SKIP() << "dbus-daemon is not installed";
  {
    // An environment one byte past 256 KiB is not read.
    FakeLogind logind(system.address());
    ASSERT_TRUE(logind.ready());
    logind.AddSession({.id = "e"});
    ProcRoot proc;
    // Both variables that matter come first, 28 bytes with their zero bytes, so only the size of
    // the whole decides whether they are found.
    std::string big = "XDG_SESSION_ID=e" + std::string(1, '\0') + "DISPLAY=:3" + std::string(1, '\0');
    // The 5 are "PAD=" and the closing zero byte: 262144 - 28 - 5 leaves 262111 bytes of padding,
    // which brings the total to exactly 256 KiB.
    big += "PAD=" + std::string(256 * 1024 - big.size() - 5, 'p') + std::string(1, '\0');
    ASSERT_EQ(big.size(), 256u * 1024);
    // A file of exactly the limit is still read, and its display is found.
    proc.AddRaw(10, big);
    auto d = NewLinuxSession({system.address(), "", proc.path()})->SignedInDesktop();
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->env.at("DISPLAY"), ":3");
    // One byte more makes the read fail, so the only process is passed over and the session is
    // left without a display.
    proc.AddRaw(10, big + "X");
    d = NewLinuxSession({system.address(), "", proc.path()})->SignedInDesktop();
    EXPECT_FALSE(d.ok());
  }
  {
    // A session name past 4096 bytes is not taken.
    FakeLogind logind(system.address());
    ASSERT_TRUE(logind.ready());
    // ListSessions drops the entry before any of its properties are read, so its display is never
    // considered.
    logind.AddSession({.id = std::string(4097, 'l'), .display = ":1"});
    auto d = NewLinuxSession({system.address()})->SignedInDesktop();
    EXPECT_FALSE(d.ok());
  }
  {
    // Only the first 256 sessions logind lists are looked at.
    FakeLogind logind(system.address());
    ASSERT_TRUE(logind.ready());
    // The limit counts entries before they are filtered by user, so these 255 sessions of another
    // user take up places 0 to 254 and leave one for the user's own.
    for (int i = 0; i < 255; i++) {
      logind.AddSession({.id = base::Sprintf("a%03d", i), .uid = getuid() + 1});
    }
    // Its display comes from logind, so no process folder has to be set up for it.
    logind.AddSession({.id = "y", .display = ":1"});  // the 256th
    auto d = NewLinuxSession({system.address()})->SignedInDesktop();
    ASSERT_TRUE(d.ok()) << d.error().Text();
    // Added later but listed before "y", which moves "y" from index 255, the last one looked at,
    // to index 256.
    logind.AddSession({.id = "a255", .uid = getuid() + 1});  // now "y" is the 257th
    d = NewLinuxSession({system.address()})->SignedInDesktop();
    EXPECT_FALSE(d.ok());
  }
}

}  // namespace
}  // namespace platform::session
