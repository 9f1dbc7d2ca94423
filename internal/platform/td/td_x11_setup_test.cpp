// The contract test's private X server ends with its program however that
// program ends: a copy of this program prepares the screen and is killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/tied_child.h"

namespace td {
std::string PrepareScreen(int width, int height);
}

namespace {

// Set in the copy: the descriptor it reports its server's pid on.
constexpr char kHolderEnv[] = "TAVILO_TD_SCREEN_HOLDER";

// In the copy, before any test: prepare the screen as the contract test
// does, report the server (this program's one child; 0 when there is no
// screen) and wait to be killed.
[[maybe_unused]] const bool holding = [] {
  const char* fd = getenv(kHolderEnv);
  if (!fd) return false;
  const std::string why = td::PrepareScreen(320, 200);
  std::string pid = "0";
  if (why.empty()) std::ifstream("/proc/self/task/" + std::to_string(getpid()) + "/children") >> pid;
  const std::string line = pid + "\n";
  if (write(atoi(fd), line.data(), line.size()) < 0) _exit(1);
  for (;;) pause();
}();

TEST(TdX11Screen, ServerEndsWhenItsProgramIsKilled) {
  // The server is the copy's child; once the copy is gone it is ours to reap.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unreap {
    ~Unreap() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unreap;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[1], F_SETFD, 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(base::Sprintf("%s=%d", kHolderEnv, fds[1]));
  const pid_t holder = base::SpawnTied({"/proc/self/exe", "--gtest_filter=-*"}, {}, &env);
  close(fds[1]);
  ASSERT_GT(holder, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reapHolder{holder};

  char buf[32] = {};
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1) << "the copy never reported its screen";
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  close(fds[0]);
  const pid_t server = atoi(buf);
  if (server <= 0) GTEST_SKIP() << "no private X server here";
  // Watched before the kill: until the copy is gone nobody reaps the server,
  // so this is its pid.
  const int watch = int(syscall(SYS_pidfd_open, server, 0));
  ASSERT_GE(watch, 0);

  ASSERT_EQ(kill(holder, SIGKILL), 0);
  pollfd ended{watch, POLLIN, 0};
  const int n = poll(&ended, 1, 60000);
  close(watch);
  if (n != 1) kill(server, SIGKILL);
  EXPECT_EQ(waitpid(server, nullptr, 0), server);
  EXPECT_EQ(n, 1) << "the X server outlived its killed program";
}

}  // namespace
