#include "internal/platform/td/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace td {

Xvfb::Xvfb(int width, int height, int dpi) {
  if (system("command -v Xvfb >/dev/null 2>&1") != 0) {
    why_ = "Xvfb is not installed";
    return;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    why_ = "pipe failed";
    return;
  }
  std::string fd = std::to_string(fds[1]);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::string dpiText = std::to_string(dpi);
  const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                        screen.c_str(), "-dpi", dpiText.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  char buf[16] = {};
  ssize_t n = -1;
  pollfd p{fds[0], POLLIN, 0};
  if (pid_ > 0 && poll(&p, 1, 10000) == 1) n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  if (n > 0) {
    display_ = ":" + std::string(buf, strcspn(buf, "\n"));
  } else {
    why_ = "Xvfb did not start";
  }
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace td
