/*
 * Starts other programs, either waiting for their result or letting them go on alone. RunHidden
 * reads the child's pipe to its end first and reaps the child afterwards, so output and exit
 * status come back in one RunOutcome. A failed start, a failed wait, a non-zero exit and a death
 * by signal all land in err.
 */
#include "internal/setup/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/platform/spawn/spawn.h"

extern char** environ;

namespace setup {
namespace {

// The pointers reach into argv's own strings, so argv must outlive the result and stay unchanged.
// The closing null is how posix_spawn finds the end of the list.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The child gets default signal handling and an empty mask, whatever ours are.
void resetSignals(posix_spawnattr_t& attr) {
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
}

}  // namespace

RunOutcome RunHidden(const std::vector<std::string>& argv) {
  if (argv.empty()) return {base::Error::New("no program to run"), ""};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {base::Errorf("pipe: %s", std::strerror(errno)), ""};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lack close-on-exec, so 1 and 2 stay open in the started program.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  resetSignals(attr);
  auto args = cArgs(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before the read loop: while it is open, read would never
  // report end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {base::Errorf("start %s: %s", argv[0], std::strerror(rc)), ""};
  }
  RunOutcome r;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // At the limit room is 0 and append adds nothing, but the reading goes on. With 65,000 bytes
    // held, room is 536, so a full 4,096-byte read adds only 536.
    size_t room = kMaxCapturedOutput - r.output.size();
    r.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.err = base::Errorf("wait for %s: %s", argv[0], std::strerror(errno));
      return r;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.err = base::Errorf("exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    r.err = base::Errorf("signal: %s", std::string(strsignal(WTERMSIG(status))));
  }
  return r;
}

base::Error StartDetached(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  // Spawn gives it a session of its own: it outlives setup and its terminal.
  ASSIGN_OR_RETURN(pid_t pid, platform::spawn::Spawn({.argv = argv, .env = env}));
  (void)pid;
  return {};
}

}  // namespace setup
