#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/platform/taskscheduler/taskscheduler.h"

extern char** environ;

namespace platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class LinuxTaskScheduler : public TaskScheduler {
 public:
  ToolResult Run(const std::vector<std::string>& args) override {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {base::Errorf("pipe: %s", std::string(strerror(errno))), ""};
    Fd readEnd(p[0]), writeEnd(p[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
    std::vector<std::string> argv = {"schtasks"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "schtasks", &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    writeEnd.reset();
    if (rc != 0) return {base::Errorf("exec: \"schtasks\": %s", std::string(strerror(rc))), ""};
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = read(readEnd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {{}, out};
    if (WIFEXITED(status)) return {base::Errorf("exit status %d", WEXITSTATUS(status)), out};
    return {base::Errorf("signal: %d", WTERMSIG(status)), out};
  }
};

}  // namespace

std::unique_ptr<TaskScheduler> NewTaskScheduler() { return std::make_unique<LinuxTaskScheduler>(); }

}  // namespace platform
