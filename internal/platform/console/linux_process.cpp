// Linux stand-in for the console process: the pseudo console is a pseudo
// terminal, the shell runs in a session of its own with the terminal as its
// controlling terminal, closing hangs the session up (SIGHUP to the shell's
// process group) and kills it after the grace, and the end of the output is
// the master's EIO.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/platform/console/process.h"

extern char** environ;

namespace platform::console {
namespace {

base::Error errnoError(std::string_view what, int err) {
  return base::Error::New(base::Sprintf("%s: %s", what, std::strerror(err)));
}

// The user's home folder and login shell from the password database; the
// shell falls back to /bin/sh.
struct Account {
  std::string home, shell;
};

Account account() {
  Account a;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    if (pw.pw_dir) a.home = pw.pw_dir;
    if (pw.pw_shell) a.shell = pw.pw_shell;
  }
  if (a.shell.empty() || access(a.shell.c_str(), X_OK) != 0) a.shell = "/bin/sh";
  return a;
}

// A copy of this process's environment. A terminal needs TERM; the viewer's
// terminal understands xterm's sequences.
std::vector<std::string> environment() {
  std::vector<std::string> env;
  bool term = false;
  for (char** e = environ; e && *e; ++e) {
    env.emplace_back(*e);
    if (env.back().starts_with("TERM=")) term = true;
  }
  if (!term) env.emplace_back("TERM=xterm-256color");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class PtyProcess : public Process {
 public:
  PtyProcess(int master, int wakeRead, int wakeWrite, pid_t pid, const base::Clock& clock,
             std::chrono::milliseconds grace)
      : master_(master), wakeRead_(wakeRead), wakeWrite_(wakeWrite), pid_(pid), clock_(clock), grace_(grace) {
    waiter_ = std::jthread([this] { waitExit(); });
  }
  ~PtyProcess() override {
    (void)Close();
    waiter_.join();
    close(master_);
    close(wakeRead_);
    close(wakeWrite_);
  }

  base::Error Close() override {
    std::unique_lock l(closeMu_);
    if (closeState_ == kClosing) closeCv_.wait(l, [&] { return closeState_ == kClosed; });
    if (closeState_ == kClosed) return {};
    closeState_ = kClosing;
    l.unlock();

    {
      std::unique_lock d(doneMu_);
      // The process is not reaped before done_ is set, so its group id is
      // still ours to signal here.
      if (!done_) kill(-pid_, SIGHUP);
      clock_.WaitUntil(doneCv_, d, clock_.Now() + grace_, [&] { return done_; });
      if (!done_) {
        kill(-pid_, SIGKILL);
        doneCv_.wait(d, [&] { return done_; });
      }
    }
    // Readers and writers waiting on the terminal give up.
    char x = 1;
    (void)!write(wakeWrite_, &x, 1);

    l.lock();
    closeState_ = kClosed;
    closeCv_.notify_all();
    return {};
  }

  base::Result<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return errnoError("console read", errno);
      }
      bool woken = fds[1].revents != 0;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        // After Close only what is already buffered is still read, so a
        // program that kept the terminal open can't hold the reader.
        if (woken && drainLeft_-- <= 0) return base::Error::New("console output closed");
        ssize_t n = read(master_, buf, size);
        if (n > 0) return size_t(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return size_t(0);
        if (n < 0 && errno != EIO) return errnoError("console read", errno);
        return base::Error::New("console output closed");
      }
      if (woken) return base::Error::New("console output closed");
    }
  }

  base::Error Resize(int cols, int rows) override {
    winsize ws{};
    ws.ws_col = uint16_t(cols);
    ws.ws_row = uint16_t(rows);
    if (ioctl(master_, TIOCSWINSZ, &ws) != 0) return errnoError("console resize", errno);
    return {};
  }

  base::Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(master_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return errnoError("console write", errno);
      pollfd fds[2] = {{master_, POLLOUT, 0}, {wakeRead_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return errnoError("console write", errno);
      if (fds[1].revents) return base::Error::New("console input closed");
    }
    return done;
  }

 private:
  enum CloseState { kOpen, kClosing, kClosed };

  // The exit waiter: waits without reaping, so that Close may still signal
  // the group; reaps after Close has finished.
  void waitExit() {
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard d(doneMu_);
      done_ = true;
    }
    doneCv_.notify_all();
    (void)Close();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  const int master_, wakeRead_, wakeWrite_;
  const pid_t pid_;
  const base::Clock& clock_;
  const std::chrono::milliseconds grace_;
  int drainLeft_ = 64;  // reader thread only

  std::mutex closeMu_;
  std::condition_variable closeCv_;
  CloseState closeState_ = kOpen;  // guarded by closeMu_

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // guarded by doneMu_

  std::jthread waiter_;
};

}  // namespace

base::Result<std::unique_ptr<Process>> OpenProcess(int cols, int rows, const ProcessOptions& options) {
  const token::Token& tok = options.Token ? *options.Token : token::Default();
  base::Result<bool> elevated = tok.Elevated();
  if (!elevated.ok()) return base::Error::Wrap("read the agent's token", elevated.error());
  if (*elevated) return base::Error::New("terminal cannot run with elevated privileges");

  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  Account acct = account();
  std::vector<std::string> args = options.Command;
  std::string path;
  if (args.empty()) {
    path = acct.shell;
    args.push_back("-" + path.substr(path.rfind('/') + 1));  // a login shell
  } else {
    path = args[0];
  }
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> envStrings = environment();
  std::vector<char*> envp = pointers(envStrings);

  winsize ws{};
  ws.ws_col = uint16_t(cols);
  ws.ws_row = uint16_t(rows);
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return errnoError("open a pseudo terminal", errno);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  int wake[2], report[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    close(master);
    close(slave);
    return errnoError("make a pipe", err);
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    for (int fd : {master, slave, wake[0], wake[1]}) close(fd);
    return errnoError("make a pipe", err);
  }

  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    dup2(report[1], 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    close_range(4, ~0u, 0);
    if (!acct.home.empty()) (void)!chdir(acct.home.c_str());
    execve(path.c_str(), argv.data(), envp.data());
    int err = errno;
    (void)!write(3, &err, sizeof err);
    _exit(127);
  }
  int forkErr = errno;
  close(slave);
  close(report[1]);
  if (pid < 0) {
    for (int fd : {master, wake[0], wake[1], report[0]}) close(fd);
    return errnoError("start the console", forkErr);
  }
  int execErr = 0;
  ssize_t got;
  while ((got = read(report[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == ssize_t(sizeof execErr)) {
    int status = 0;
    waitpid(pid, &status, 0);
    for (int fd : {master, wake[0], wake[1]}) close(fd);
    return errnoError(base::Sprintf("start %s", path), execErr);
  }
  const base::Clock& clock = options.Clock ? *options.Clock : base::RealClock();
  return std::unique_ptr<Process>(new PtyProcess(master, wake[0], wake[1], pid, clock, options.CloseGrace));
}

}  // namespace platform::console
