/*
 * Starts the console host as a direct child process and tracks its end. Start splits the command
 * line, builds an environment from the service's own and the session's desktop variables, spawns
 * the program and wraps the pid in a LinuxProcess. From then on a reaper thread owns the wait for
 * the child: it records the exit code and wakes the callers of Wait. The mutex ties reaping to
 * signalling, and destroying the object kills a child that still runs.
 */
#include "internal/hostservice/linux_launcher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/platform/commandline/command_line.h"

extern char** environ;

namespace hostservice {
namespace {

// One reaper thread per child sees its exit; the pid is never signalled
// once reaped, so a reused pid is never hit.
class LinuxProcess final : public ConsoleProcess {
 public:
  // The thread starts in the body, when all members it touches are already constructed.
  explicit LinuxProcess(pid_t pid) : pid_(pid) {
    reaper_ = std::thread([this] {
      // Wait without reaping, then reap under the lock: Terminate, also
      // under it, only ever signals a child that is not reaped yet.
      siginfo_t info{};
      // WNOWAIT leaves the child a zombie, which keeps its pid reserved until waitpid below. A
      // signal may interrupt the call, so EINTR tries again.
      while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mu_);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      ended_ = true;
      // Follows the shell's convention: exit 3 gives 3, and a death by SIGKILL, signal 9, gives
      // 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      cv_.notify_all();
    });
  }
  ~LinuxProcess() override {
    (void)Terminate(0);
    // The reaper uses the mutex and the condition variable, so it must finish before they are
    // destroyed. Terminate has released the lock by now, so the reaper can take it.
    reaper_.join();
  }
  uint32_t Pid() const override { return static_cast<uint32_t>(pid_); }
  bool Wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    if (timeout == kForever) {
      cv_.wait(lock, [this] { return ended_; });
      return true;
    }
    return cv_.wait_for(lock, timeout, [this] { return ended_; });
  }
  // Reads 0 until the child has ended, so it means something only after Wait returned true.
  int ExitCode() const override {
    std::lock_guard lock(mu_);
    return code_;
  }
  // Ignores the requested code: SIGKILL lets the child set none. Success means the signal was sent
  // or the child was gone, not that it has ended yet; Wait tells that.
  base::Error Terminate(int) override {
    std::lock_guard lock(mu_);
    if (ended_) return {};
    if (kill(pid_, SIGKILL) != 0 && errno != ESRCH) return base::Errorf("kill: %s", std::strerror(errno));
    return {};
  }

 private:
  const pid_t pid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;  // guarded by mu_
  int code_ = 0;        // guarded by mu_
  std::thread reaper_;
};

// What ties a process to one desktop session.
constexpr std::string_view kDesktopVariables[] = {"DISPLAY",         "WAYLAND_DISPLAY", "XAUTHORITY",
                                                  "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_SESSION_ID",
                                                  "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"};

// "DISPLAY=:7" gives "DISPLAY". Without an '=' find returns npos and the whole entry is the name.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool desktopVariable(std::string_view entry) {
  for (std::string_view v : kDesktopVariables) {
    if (nameOf(entry) == v) return true;
  }
  return false;
}

// The service's environment with the session's desktop variables in place
// of its own, when the session has a display.
std::vector<std::string> environmentFor(const std::vector<std::string>& session) {
  std::vector<std::string> desktop;
  bool display = false;
  for (const std::string& entry : session) {
    if (!desktopVariable(entry)) continue;
    desktop.push_back(entry);
    std::string_view name = nameOf(entry);
    // An empty value does not count: "DISPLAY=" has 8 characters, not more than 7 + 1, while
    // "DISPLAY=:7" has 10.
    if ((name == "DISPLAY" || name == "WAYLAND_DISPLAY") && entry.size() > name.size() + 1) display = true;
  }
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    // Drops all the service's desktop variables or none, so a new display is never paired with the
    // old X authority.
    if (!display || !desktopVariable(*e)) out.emplace_back(*e);
  }
  if (display) out.insert(out.end(), desktop.begin(), desktop.end());
  return out;
}

}  // namespace

base::Result<std::shared_ptr<ConsoleProcess>> LinuxLauncher::Start(uint32_t session, const std::string& program,
                                                                   const std::string& commandLine) {
  std::vector<std::string> args = platform::commandline::Split(commandLine);
  if (args.empty()) return base::Error::New("empty command line");
  platform::wts::Sessions& sessions = sessions_ ? *sessions_ : platform::wts::Default();
  auto own = sessions.UserEnvironment(session);
  if (!own.ok()) return base::Errorf("the environment of session %d: %v", session, own.error());
  std::vector<std::string> env = environmentFor(*own);
  // These arrays point into the strings of env and args, which must stay unchanged until
  // posix_spawn returns. Both need a closing null pointer.
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The program is used as a path, with no search through PATH; argv[0] comes from the command
  // line. Errors come back as the return value, not in errno.
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return base::Errorf("start %s: %s", program, std::strerror(rc));
  return std::shared_ptr<ConsoleProcess>(std::make_shared<LinuxProcess>(pid));
}

}  // namespace hostservice
