/*
 * Plays the schtasks tool inside the process: task names map to command lines in memory, and
 * running one starts its program on the signed-in desktop. Run checks the arguments and picks the
 * verb; for "/run" it copies the command out, asks the session for its desktop, lays that
 * desktop's variables over the environment and spawns. Tasks belong to the object that created
 * them, so "/create" and "/run" must go to the same one. A failure carries a short error, with the
 * tool's message or the reason as output.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "internal/base/format.h"
#include "internal/platform/commandline/command_line.h"
#include "internal/platform/session/session.h"
#include "internal/platform/taskscheduler/taskscheduler.h"

extern char** environ;

namespace platform {
namespace {

const char kNoTask[] = "ERROR: The system cannot find the file specified.";
const char kSyntax[] = "ERROR: Invalid syntax.";

// What a program started on the desktop must not take from a remote shell.
constexpr const char* kShellOnly[] = {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"};

// The value after `flag`, or nullptr.
const std::string* option(const std::vector<std::string>& args, const char* flag) {
  // Starts past the verb and stops one short of the end, so a flag in last place has no value. The
  // pointer returned is into args and is good only as long as args is.
  for (size_t i = 1; i + 1 < args.size(); i++) {
    if (strcasecmp(args[i].c_str(), flag) == 0) return &args[i + 1];
  }
  return nullptr;
}

// The caller's environment with the desktop's variables laid over it.
std::vector<std::string> desktopEnvironment(const session::DesktopSession& desktop) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) {
    std::string_view entry = *e;
    std::string_view key = entry.substr(0, entry.find('='));
    // Left out here because the desktop's own value is added below: with DISPLAY=:0 from the
    // caller and :42 from the desktop, the program sees just DISPLAY=:42.
    bool dropped = desktop.env.count(std::string(key)) > 0;
    for (const char* name : kShellOnly) dropped |= key == name;
    // The desktop's session decides its kind and its displays.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_ID", "XDG_SESSION_TYPE"}) {
      dropped |= key == name;
    }
    // A caller's XDG_SESSION_TYPE=tty is gone even if the desktop names no type, while an
    // unrelated variable passes through.
    if (!dropped) out.emplace_back(entry);
  }
  for (const auto& [k, v] : desktop.env) out.push_back(k + "=" + v);
  return out;
}

base::Error spawnOnDesktop(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Opens 0, 1 and 2 on /dev/null in the child, so the program doesn't hold the caller's terminal
  // or pipes.
  for (int fd = 0; fd < 3; fd++) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The child leaves the caller's folder, so it doesn't keep that file system in use.
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own, so that the shell that asked can go; and the
  // signals the caller holds back or handles are the program's own again.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  // Handled signals fall back to their defaults at exec, but ignored ones stay ignored unless they
  // are listed here.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<char*> cargv, cenv;
  // The pointers borrow from argv and env, which outlive the spawn call; the cast is for its char*
  // signature. Each list must end in a null pointer.
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value, not errno, hence strerror(rc) below. A name without a
  // slash is looked up in PATH.
  int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Errorf("start %s: %s", argv[0], std::string(strerror(rc)));
  return {};
}

class LinuxTaskScheduler : public TaskScheduler {
 public:
  explicit LinuxTaskScheduler(session::Session& s) : session_(s) {}

  ToolResult Run(const std::vector<std::string>& args) override {
    if (args.empty()) return {base::Error::New("invalid arguments"), kSyntax};
    // Each verb needs a name, so this comes before the verb is looked at.
    const std::string* name = option(args, "/tn");
    if (!name || name->empty()) return {base::Error::New("invalid arguments"), kSyntax};
    std::string verb = args[0];
    if (strcasecmp(verb.c_str(), "/create") == 0) {
      const std::string* command = option(args, "/tr");
      // No words, or an empty first word as in "\"\"", is refused here, because spawnOnDesktop
      // counts on argv[0] being there.
      if (!command || commandline::Split(*command).empty() || commandline::Split(*command)[0].empty()) {
        return {base::Error::New("invalid arguments"), kSyntax};
      }
      std::lock_guard l(mu_);
      // Overwrites a task of the same name, with or without "/f".
      tasks_[*name] = *command;
      return {{}, base::Sprintf("SUCCESS: The scheduled task \"%s\" has successfully been created.", *name)};
    }
    if (strcasecmp(verb.c_str(), "/delete") == 0) {
      std::lock_guard l(mu_);
      // erase gives the number removed, so the check and the removal are one step under the lock.
      if (tasks_.erase(*name) == 0) return {base::Error::New("the task couldn't be deleted"), kNoTask};
      return {{}, base::Sprintf("SUCCESS: The scheduled task \"%s\" was successfully deleted.", *name)};
    }
    if (strcasecmp(verb.c_str(), "/run") == 0) return run(*name);
    return {base::Error::New("invalid arguments"), kSyntax};
  }

 private:
  ToolResult run(const std::string& name) {
    std::string command;
    {
      // The lock covers just the lookup and the copy. Finding the desktop and spawning go on
      // without it, so other calls needn't wait, and a task deleted meanwhile still starts from
      // the copy.
      std::lock_guard l(mu_);
      auto it = tasks_.find(name);
      if (it == tasks_.end()) return {base::Error::New("the task couldn't start"), kNoTask};
      command = it->second;
    }
    auto desktop = session_.SignedInDesktop();
    if (!desktop.ok()) return {base::Error::New("the task couldn't start"), desktop.error().Text()};
    if (base::Error err = spawnOnDesktop(commandline::Split(command), desktopEnvironment(*desktop))) {
      return {base::Error::New("the task couldn't start"), err.Text()};
    }
    return {{}, base::Sprintf("SUCCESS: Attempted to run the scheduled task \"%s\".", name)};
  }

  session::Session& session_;
  std::mutex mu_;
  std::map<std::string, std::string> tasks_;  // name to command line; guarded by mu_
};

}  // namespace

std::unique_ptr<TaskScheduler> NewTaskScheduler() { return NewLinuxTaskScheduler(session::Default()); }

std::unique_ptr<TaskScheduler> NewLinuxTaskScheduler(session::Session& session) {
  return std::make_unique<LinuxTaskScheduler>(session);
}

}  // namespace platform
