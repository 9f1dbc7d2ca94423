/*
 * Starts a program with fork and execve and tells the parent whether that worked. A close-on-exec
 * pipe carries the answer: a successful execve closes it and the parent reads end of file, while a
 * failed step writes its errno. Spawn leaves the child for its caller to wait for; SpawnDetached
 * goes through a short-lived middle process that is reaped here.
 */
#include "internal/platform/spawn/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"

namespace platform::spawn {

namespace {

base::Result<pid_t> start(const Options& options, ExecError* execError, bool detached) {
  if (options.argv.empty() || options.argv[0].empty()) return base::Error::New("no program to start");
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argv = options.argv, env = options.env;
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string cwd = options.workingFolder.empty() ? "/" : options.workingFolder;
  std::optional<Identity> as = options.as;
  std::vector<gid_t> groups;
  if (as && !as->name.empty()) {
    int n = 64;
    groups.resize(static_cast<size_t>(n));
    // When the list is too small, n comes back as the size needed: for 80 groups the first call
    // fails with n = 80 and the second has room. If that fails too, the list ends up empty.
    if (getgrouplist(as->name.c_str(), as->gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      if (getgrouplist(as->name.c_str(), as->gid, groups.data(), &n) < 0) n = 0;
    }
    groups.resize(static_cast<size_t>(std::max(n, 0)));
  }

  int failPipe[2];
  if (pipe2(failPipe, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
  pid_t pid = fork();
  if (pid == 0 && detached) {
    // The middle process ends at once; its child is left to init.
    pid_t grandchild = fork();
    // In the grandchild pid is still 0, so it carries on into the child's setup below.
    if (grandchild != 0) {
      if (grandchild < 0) {
        int err = errno;
        (void)!write(failPipe[1], &err, sizeof err);
      }
      _exit(0);
    }
  }
  if (pid == 0) {
    // A blocked signal mask and an ignored SIGPIPE would survive execve, so both are reset.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    setsid();
    int err = 0;
    // The user id goes last, since giving up root first would make the other two calls fail.
    if (as && (setgroups(groups.size(), groups.data()) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0)) {
      err = errno;
    }
    if (err == 0 && chdir(cwd.c_str()) != 0) err = errno;
    if (err == 0) {
      execve(cargv[0], cargv.data(), cenv.data());
      err = errno;
    }
    (void)!write(failPipe[1], &err, sizeof err);
    _exit(127);
  }
  // While the parent held this end open, its read could never see end of file.
  close(failPipe[1]);
  if (pid < 0) {
    close(failPipe[0]);
    return base::Errorf("fork: %s", std::strerror(errno));
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = read(failPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(failPipe[0]);
  if (detached) waitpid(pid, nullptr, 0);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    if (!detached) waitpid(pid, nullptr, 0);
    if (execError) execError->code = childErr;
    return base::Errorf("start %s: %s", argv[0], std::strerror(childErr));
  }
  return pid;
}

}  // namespace

base::Result<pid_t> Spawn(const Options& options, ExecError* execError) { return start(options, execError, false); }

base::Error SpawnDetached(const Options& options, ExecError* execError) {
  auto started = start(options, execError, true);
  return started.ok() ? base::Error() : started.error();
}

}  // namespace platform::spawn
