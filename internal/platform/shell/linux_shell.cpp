// Linux stand-in: xdg-open, found on PATH and started without a shell so the
// target is one argument whatever it holds. xdg-open usually returns as soon
// as the browser has it; one that keeps running past kWait counts as taken
// and is reaped on a later call.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/platform/shell/shell.h"

extern char** environ;

namespace platform::shell {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

class LinuxShell : public Shell {
 public:
  base::Error Open(const std::string& target) override {
    reapLeftovers();
    std::string prog = "xdg-open";
    std::vector<char*> argv = {prog.data(), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return base::Errorf("start xdg-open: %s", std::strerror(rc));
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      int status = 0;
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        if (WIFEXITED(status)) return base::Errorf("xdg-open exited with status %d", WEXITSTATUS(status));
        return base::Errorf("xdg-open ended by signal %d", WTERMSIG(status));
      }
      if (got < 0 && errno != EINTR) return base::Errorf("wait for xdg-open: %s", std::strerror(errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        std::lock_guard l(mu_);
        leftovers_.push_back(pid);
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  void reapLeftovers() {
    std::lock_guard l(mu_);
    std::erase_if(leftovers_, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) != 0; });
  }
  std::mutex mu_;
  std::vector<pid_t> leftovers_;  // guarded by mu_
};

}  // namespace

Shell& Default() {
  static LinuxShell s;
  return s;
}

}  // namespace platform::shell
