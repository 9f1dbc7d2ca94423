/*
 * Drives the real handshake across process boundaries instead of faking either end. Run starts
 * this binary again, a static initializer takes the child's role from the command line, and the
 * child's exit code comes back to the test inside Run's error text. Child codes from 90 up mean
 * the scripted step itself went wrong, so they surface as a mismatch in the expected text. The
 * Connect tests need no child and call the copy's side directly in the test process.
 */
#include "internal/elevate/elevate.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace elevate {
namespace {

// The elevated copies are this test program again: started with
// "--child=MODE --report NAME", it plays MODE before gtest starts and exits.

int connectRaw(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address supplies the terminator after the copied name.
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// True when the other end closed without sending anything.
bool closedWithoutGo(int fd) {
  char c;
  return recv(fd, &c, 1, 0) <= 0;  // the end, or a reset when our byte went unread
}

// Connect blocks until "G" arrives, so getting past it means the first process has already done
// its on-approved step. A failed handshake gives 90 instead of `code`.
int reportWith(const std::string& name, const base::Error& err, int code) {
  auto asker = Connect(name);
  if (!asker.ok()) return 90;
  Report(asker->get(), err);
  return code;
}

int playChild(const std::string& mode, const std::string& name) {
  if (mode == "ok") return reportWith(name, {}, 0);
  if (mode == "text-exit0") return reportWith(name, base::Error::New("only a note"), 0);
  if (mode == "text-exit1") return reportWith(name, base::Error::New("  the service didn't stop \r\n"), 1);
  if (mode == "silent-exit1") return reportWith(name, {}, 1);
  // Run stops reading at the bound and closes, so the tail may fail to send; Report ignores that
  // and the child still exits with 1.
  if (mode == "long") return reportWith(name, base::Error::New(std::string(kMaxReport + 100, 'x')), 1);
  if (mode == "exit-early") return 5;
  if (mode == "not-r") {
    int fd = connectRaw(name);
    if (fd < 0 || send(fd, "X", 1, MSG_NOSIGNAL) != 1) return 91;
    return closedWithoutGo(fd) ? 3 : 92;
  }
  if (mode == "never-r") {
    int fd = connectRaw(name);
    if (fd < 0) return 91;
    // Blocks here until Run's ready wait expires and drops the connection.
    return closedWithoutGo(fd) ? 4 : 92;
  }
  if (mode == "foreign-first") {
    // A process we were not started as (our own child) connects first and
    // says it is ready; it must be dropped, and we go on as usual.
    pid_t other = fork();
    // The grandchild has its own pid, which Run compares with the one it started. It leaves by
    // _exit so that it never runs on into the child's steps below.
    if (other == 0) {
      int fd = connectRaw(name);
      if (fd < 0) _exit(91);
      // Dropped at once, maybe before this byte goes out.
      (void)send(fd, "R", 1, MSG_NOSIGNAL);
      _exit(closedWithoutGo(fd) ? 0 : 92);
    }
    int st = 0;
    // Waiting first makes sure the stranger was turned away before the real handshake begins.
    waitpid(other, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return 93;
    return reportWith(name, {}, 0);
  }
  return 99;
}

// Runs during static initialization, where main's arguments are not at hand, so they are read from
// /proc. Only the side effect matters, not the value.
[[maybe_unused]] const bool kChild = [] {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  // Arguments are NUL-terminated: for "t\0--child=ok\0" the ends are found at 1 and 12, and b = 13
  // equals the size, so no empty argument is added.
  for (size_t b = 0; b < all.size();) {
    size_t e = all.find('\0', b);
    if (e == std::string::npos) e = all.size();
    argv.push_back(all.substr(b, e - b));
    b = e + 1;
  }
  // Run appends "--report" and the name, making four arguments with the program; an ordinary test
  // run falls through to gtest.
  if (argv.size() == 4 && argv[1].rfind("--child=", 0) == 0 && argv[2] == "--report") {
    _exit(playChild(argv[1].substr(8), argv[3]));
  }
  return false;
}();

std::string self() {
  char buf[4096];
  // readlink writes no terminator, so its count sets the length; a failure gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

struct Case {
  const char* mode;
  bool approved;         // the on-approved step ran
  const char* want;      // "" for success
};

// The exit code decides success: "text-exit0" sends text yet yields no error. Text matters on
// failure, where it arrives trimmed and replaces the "it stopped" message.
TEST(RunTest, EndsWithTheCopysExitCodeAndText) {
  const Case cases[] = {
      {"ok", true, ""},
      {"text-exit0", true, ""},
      {"text-exit1", true, "the service didn't stop"},
      {"silent-exit1", true, "it stopped (exit 1)"},
      {"exit-early", false, "it stopped (exit 5)"},
      {"not-r", false, "it stopped (exit 3)"},
      {"foreign-first", true, ""},
  };
  base::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    bool approved = false;
    base::Error err = elevate::Run(0, self(), {std::string("--child=") + c.mode}, [&] { approved = true; },
                          {.runtimeFolder = dir.path(), .mayElevate = true});
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(approved, c.approved);
  }
  // Every socket went with its run.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RunTest, ReportedTextIsCutAtItsBound) {
  base::TempDir dir;
  base::Error err = elevate::Run(0, self(), {"--child=long"}, nullptr, {.runtimeFolder = dir.path(), .mayElevate = true});
  EXPECT_EQ(err.Text(), std::string(kMaxReport, 'x'));
}

TEST(RunTest, GivesUpOnACopyThatNeverSaysReady) {
  base::TempDir dir;
  base::FakeClock clock;
  std::atomic<bool> done{false};
  // The child is real but the deadline is on the fake clock: one second per 5 ms step brings the
  // 30 s wait down to roughly 150 ms. `done` must be set before the scope ends, or the join would
  // not return.
  std::jthread ticker([&] {
    while (!done) {
      clock.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  bool approved = false;
  auto start = clock.Now();
  base::Error err = elevate::Run(0, self(), {"--child=never-r"}, [&] { approved = true; },
                        {.runtimeFolder = dir.path(), .clock = &clock, .mayElevate = true});
  done = true;
  EXPECT_EQ(err.Text(), "it stopped (exit 4)");
  EXPECT_FALSE(approved);
  // The deadline is counted from the accepted connection, which comes after `start`, so at least
  // the full wait must have passed.
  EXPECT_GE(clock.Now() - start, kReadyWait);
}

// Refusal is checked before the spawn but after the socket is bound, so the empty folder also
// shows the early return removes it.
TEST(RunTest, RefusedApprovalStartsNothing) {
  base::TempDir dir;
  base::Error err = elevate::Run(0, "/nonexistent/program", {}, nullptr,
                        {.runtimeFolder = dir.path(), .mayElevate = true, .refuse = true});
  EXPECT_TRUE(base::Is(err, ErrCancelled));
  EXPECT_EQ(err.Text(), "Windows didn't give administrator approval");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ConnectTest, RefusesNamesItDidNotMake) {
  const std::string hex32(32, 'a');
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"/run/user/1000/tavilo-elevate-" + hex32, true},
      {"/run/user/1000/tavilo-elevate-0123456789abcdef0123456789abcdef", true},
      {"/run/user/1000/tavilo-elevate-" + std::string(32, 'A'), false},
      {"/run/user/1000/tavilo-elevate-" + std::string(31, 'a'), false},
      {"/run/user/1000/tavilo-elevate-" + std::string(33, 'a'), false},
      {"/run/user/1000/tavilo-elevatf-" + hex32, false},
      {"tavilo-elevate-" + hex32, false},
      {"/tmp/tavilo-elevate-" + std::string(31, 'a') + "g", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidPipeName(c.name), c.valid);
    // The valid names are not connected to, since no socket is set up for them here.
    if (!c.valid) {
      EXPECT_EQ(Connect(c.name).error().Text(), "started with a pipe Tavilo didn't make");
    }
  }
}

TEST(ConnectTest, EmptyNameIsARunWithoutReport) {
  auto asker = Connect("");
  ASSERT_TRUE(asker.ok());
  EXPECT_EQ(asker->get(), nullptr);
  Report(nullptr, base::Error::New("nowhere to send"));
}

TEST(ConnectTest, RefusesASocketHeldByAnotherThanItsParent) {
  base::TempDir dir;
  std::string name = dir.path() + "/tavilo-elevate-" + std::string(32, '0');
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A queued connection is enough for connect to succeed, so one thread can play both ends without
  // accepting first.
  ASSERT_EQ(listen(fd, 1), 0);
  // This process holds the socket, but it is not this process's parent.
  EXPECT_EQ(Connect(name).error().Text(), "started with a pipe Tavilo didn't make");
  int pending = accept(fd, nullptr, nullptr);
  char c;
  // An "R" would give 1 here and a connection still open would give -1 rather than hang; 0 means
  // it closed without a byte.
  EXPECT_EQ(recv(pending, &c, 1, MSG_DONTWAIT), 0) << "nothing was written to a foreign socket";
  close(pending);
  close(fd);
}

}  // namespace
}  // namespace elevate
