#include "internal/platform/td/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/tied_child.h"

namespace td {

Xvfb::Xvfb(int width, int height, int dpi, std::vector<std::string> extra) {
  if (system("command -v Xvfb >/dev/null 2>&1") != 0) {
    why_ = "Xvfb is not installed";
    return;
  }
  // -noreset: the server would otherwise restart when its last client leaves.
  // An explicit number, picked from the pid far above the low numbers that
  // servers started with only -displayfd scan: while such a server looks
  // for a free number it unlinks the socket of each one it tries, and so
  // would cut clients off a server already running there.
  for (int attempt = 0; attempt < 20 && display_.empty(); attempt++) {
    int number = 300 + static_cast<int>((getpid() * 7 + attempt * 131) % 5000);
    std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    if (access(lock.c_str(), F_OK) == 0) continue;
    start(number, width, height, dpi, extra);
  }
  if (display_.empty()) why_ = "Xvfb did not start";
}

void Xvfb::start(int number, int width, int height, int dpi, const std::vector<std::string>& extra) {
  int fds[2];
  // Only the write end reaches the server.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  fcntl(fds[1], F_SETFD, 0);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // Tied to this thread: a test program killed or crashed takes its server
  // along instead of leaving it to run on.
  std::vector<std::string> args = {"Xvfb", ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]),
                                   "-nolisten", "tcp", "-noreset", "-screen", "0", screen, "-dpi",
                                   std::to_string(dpi)};
  args.insert(args.end(), extra.begin(), extra.end());
  const pid_t pid = base::SpawnTied(args);
  close(fds[1]);
  char buf[16] = {};
  ssize_t n = -1;
  pollfd p{fds[0], POLLIN, 0};
  if (pid > 0 && poll(&p, 1, 10000) == 1) n = read(fds[0], buf, sizeof buf - 1);
  if (n > 0) {
    // The server may write its number again later and ends when it can't,
    // so the pipe stays open as long as it runs.
    pipe_ = fds[0];
    pid_ = pid;
    display_ = ":" + std::string(buf, strcspn(buf, "\n"));
  } else {
    close(fds[0]);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
}

bool Xvfb::alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (pipe_ >= 0) close(pipe_);
}

}  // namespace td
