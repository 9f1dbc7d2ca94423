/*
 * Starts child processes that are signalled when their parent ends. SpawnTied finds the program,
 * prepares its arguments and environment, forks, and in the child sets up the death signal and the
 * three standard files before exec. SpawnTiedUntilReady builds on it: it passes the child the
 * write end of a pipe and waits for one line, which it returns with the pid.
 */
#include "internal/base/tied_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace base {
namespace {

// A name with a slash is returned as it is, without a check. An empty PATH entry means the current
// folder, and the loop runs while start <= size so that a trailing colon counts as one: "/bin:"
// tries /bin, then ".". Empty when nothing executable is found.
std::string findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

}  // namespace

pid_t SpawnTied(const std::vector<std::string>& argv, ChildFiles files, const std::vector<std::string>* env) {
  if (argv.empty()) return -1;
  const std::string program = findOnPath(argv[0]);
  if (program.empty()) return -1;
  // Everything the child needs is made before the fork: between fork and exec
  // a threaded program may only make async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* childEnv = env ? envp.data() : environ;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;  // the parent, or -1

  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) _exit(127);
  // The parent may have ended before the signal was asked for.
  if (getppid() != parent) _exit(127);
  const int wanted[3] = {files.in, files.out, files.err};
  for (int fd = 0; fd < 3; fd++) {
    int from = wanted[fd];
    if (from < 0) from = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // dup2 leaves the copy without close-on-exec, so it survives execve.
    if (from < 0 || (from != fd && dup2(from, fd) < 0)) _exit(127);
  }
  execve(program.c_str(), args.data(), childEnv);
  // Reached only when execve failed; _exit skips the exit handlers and buffers copied from the
  // parent.
  _exit(127);
}

std::string SpawnTiedUntilReady(std::vector<std::string> argv, pid_t* pid, std::chrono::milliseconds limit) {
  *pid = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  fcntl(fds[1], F_SETFD, 0);  // only the write end reaches the server
  for (std::string& a : argv) {
    // Replaces the first "{fd}" of each argument with the descriptor number, which stays the same
    // across fork and exec.
    if (size_t at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
  }
  const pid_t child = SpawnTied(argv);
  // With the parent's copy closed, read gives 0 once the child's side is gone, instead of waiting
  // out the limit.
  close(fds[1]);
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (child > 0 && line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) break;
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  close(fds[0]);
  const size_t newline = line.find('\n');
  if (newline == std::string::npos) {
    if (child > 0) {
      // No full line came in time: the child is killed and reaped, so none is left behind, and
      // *pid stays -1.
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    return "";
  }
  *pid = child;
  return line.substr(0, newline);
}

}  // namespace base
