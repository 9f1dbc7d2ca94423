#include "internal/elevate/elevate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/base/token_proof.h"
#include "internal/platform/spawn/spawn.h"

extern char** environ;

namespace elevate {

const base::Error ErrCancelled = base::Error::New("Windows didn't give administrator approval");

namespace {

// How often the waits look at the clock between socket events.
constexpr int kTickMs = 20;

using Fd = base::Fd;

std::string runtimeFolder(const Options& o) {
  if (!o.runtimeFolder.empty()) return o.runtimeFolder;
  const char* r = std::getenv("XDG_RUNTIME_DIR");
  if (r && r[0] == '/') return r;
  return "/tmp";
}

base::Result<std::string> pipeName(const std::string& folder) {
  uint8_t raw[16];
  RETURN_IF_ERROR(base::RandomBytes(raw));
  static const char kHex[] = "0123456789abcdef";
  std::string name = folder + "/" + kPipePrefix;
  for (uint8_t b : raw) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Creates the listening socket as the first of its name: bind fails when the
// name exists already.
base::Result<Fd> listen(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return base::Errorf("listen on %s: name too long", path);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::Errorf("listen on %s: %s", path, std::strerror(errno));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Errorf("listen on %s: %s", path, std::strerror(errno));
  }
  if (chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 1) != 0) {
    int e = errno;
    unlink(path.c_str());
    return base::Errorf("listen on %s: %s", path, std::strerror(e));
  }
  return fd;
}

std::optional<ucred> peerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

bool canElevate(const Options& o) { return o.mayElevate || geteuid() == 0; }

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one byte, blocking; nullopt at the end of the stream or on an error.
std::optional<char> readByte(int fd) {
  char c;
  for (;;) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return std::nullopt;
    return c;
  }
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool readable(int fd, short revents) { return fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR)); }

// One run's state on the first process's side. Everything happens on Run's
// thread: a poll over the listener (or the accepted connection) and the
// child's pidfd, with short ticks to look at the clock.
class Runner {
 public:
  Runner(const base::Clock& clock, Fd listener, pid_t pid, Fd pidfd)
      : clock_(clock), listener_(std::move(listener)), pid_(pid), pidfd_(std::move(pidfd)) {}

  // Waits for the copy to be ready, to end, or to fail the handshake.
  // True when it sent "R"; the connection is then in conn_.
  bool waitReady() {
    std::optional<base::SteadyTime> deadline;
    for (;;) {
      if (ended_) return false;
      int active = conn_.get() >= 0 ? conn_.get() : listener_.get();
      pollfd fds[2] = {{active, POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
      int n = poll(fds, 2, kTickMs);
      if (n < 0 && errno != EINTR) return false;
      if (n > 0 && (fds[1].revents & POLLIN)) reap();
      if (conn_.get() < 0 && n > 0 && readable(listener_.get(), fds[0].revents)) {
        Fd c(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        auto cred = c.get() >= 0 ? peerOf(c.get()) : std::nullopt;
        // Only the process we started may answer; anyone else is dropped
        // and the wait goes on.
        if (cred && cred->pid == pid_) {
          conn_ = std::move(c);
          deadline = clock_.Now() + kReadyWait;
        }
        continue;
      }
      if (conn_.get() >= 0 && n > 0 && readable(conn_.get(), fds[0].revents)) {
        auto b = readByte(conn_.get());
        if (b && *b == 'R') return true;
        conn_.reset();  // not ready: no "G" for it
        return false;
      }
      if (deadline && clock_.Now() >= *deadline) {
        conn_.reset();
        return false;
      }
    }
  }

  bool sendGo() { return writeAll(conn_.get(), "G", 1); }

  // Reads the report until its end, at most kMaxReport bytes, and waits for
  // the copy to end; after it ended, the text has kReportWait to finish.
  std::string readReport() {
    std::string text;
    std::optional<base::SteadyTime> deadline;
    while (conn_.get() >= 0) {
      if (ended_ && !deadline) deadline = clock_.Now() + kReportWait;
      if (deadline && clock_.Now() >= *deadline) break;
      pollfd fds[2] = {{conn_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
      int n = poll(fds, ended_ ? 1 : 2, kTickMs);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      if (!ended_ && (fds[1].revents & POLLIN)) reap();
      if (!readable(conn_.get(), fds[0].revents)) continue;
      char buf[4096];
      ssize_t got = recv(conn_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;  // the end, or a broken connection: what came counts
      size_t room = kMaxReport - text.size();
      text.append(buf, std::min(room, static_cast<size_t>(got)));
      if (text.size() >= kMaxReport) break;
    }
    conn_.reset();
    return trim(std::move(text));
  }

  // Waits for the copy to end and gives its exit code.
  base::Result<unsigned> exitCode() {
    while (!ended_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return base::Errorf("wait for the copy: %s", std::strerror(errno));
      if (p.revents & POLLIN) reap();
    }
    if (!status_) return base::Error::New("wait for the copy: no exit status");
    if (WIFEXITED(*status_)) return static_cast<unsigned>(WEXITSTATUS(*status_));
    return 128u + static_cast<unsigned>(WTERMSIG(*status_));  // the shell's way of telling a signal
  }

  ~Runner() {
    if (!ended_) waitpid(pid_, nullptr, 0);
  }

 private:
  void reap() {
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      status_ = st;
      ended_ = true;
    } else if (r < 0) {
      ended_ = true;  // not ours to wait for any more
    }
  }

  const base::Clock& clock_;
  Fd listener_;
  Fd conn_;
  pid_t pid_;
  Fd pidfd_;
  bool ended_ = false;
  std::optional<int> status_;
};

}  // namespace

bool ValidPipeName(const std::string& name) {
  size_t slash = name.rfind('/');
  if (name.empty() || name[0] != '/' || slash == std::string::npos) return false;
  std::string_view base = std::string_view(name).substr(slash + 1);
  std::string_view prefix = kPipePrefix;
  if (base.size() != prefix.size() + 32 || base.substr(0, prefix.size()) != prefix) return false;
  for (char c : base.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Error Run(uintptr_t /*window*/, const std::string& program, const std::vector<std::string>& args,
                const std::function<void()>& onApproved, const Options& options) {
  const base::Clock& clock = options.clock ? *options.clock : base::RealClock();
  ASSIGN_OR_RETURN(std::string name, pipeName(runtimeFolder(options)));
  ASSIGN_OR_RETURN(Fd listener, listen(name));
  struct Unlink {
    std::string path;
    ~Unlink() { unlink(path.c_str()); }
  } unlinkAtEnd{name};

  if (options.refuse || !canElevate(options)) return ErrCancelled;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--report");
  argv.push_back(name);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  ASSIGN_OR_RETURN(pid_t pid, platform::spawn::Spawn({.argv = argv, .env = env}));
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    int e = errno;
    waitpid(pid, nullptr, 0);
    return base::Errorf("Windows didn't start it: %s", std::strerror(e));
  }

  Runner runner(clock, std::move(listener), pid, std::move(pidfd));
  std::string text;
  if (runner.waitReady()) {
    if (onApproved) onApproved();
    if (runner.sendGo()) text = runner.readReport();
  }
  ASSIGN_OR_RETURN(unsigned code, runner.exitCode());
  if (code == 0) return {};
  if (!text.empty()) return base::Error::New(text);
  return base::Errorf("it stopped (exit %d)", code);
}

Asker::~Asker() {
  if (fd_ >= 0) close(fd_);
}

base::Result<std::unique_ptr<Asker>> Connect(const std::string& name) {
  if (name.empty()) return std::unique_ptr<Asker>();
  const base::Error foreign = base::Error::New("started with a pipe Tavilo didn't make");
  sockaddr_un addr;
  if (!ValidPipeName(name) || !fillAddress(name, addr)) return foreign;
  struct stat st{};
  if (lstat(name.c_str(), &st) != 0) return base::Errorf("open %s: %s", name, std::strerror(errno));
  if (!S_ISSOCK(st.st_mode)) return foreign;
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::Errorf("open %s: %s", name, std::strerror(errno));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Errorf("open %s: %s", name, std::strerror(errno));
  }
  // The socket must be held by the process that started us, or a stranger
  // would learn what we do and could tell us to go on.
  auto cred = peerOf(fd.get());
  if (!cred || cred->pid != getppid()) return foreign;
  if (!writeAll(fd.get(), "R", 1)) return base::Errorf("write to %s: %s", name, std::strerror(errno));
  auto go = readByte(fd.get());
  if (!go || *go != 'G') return base::Error::New("the program that asked for administrator approval stopped");
  return std::make_unique<Asker>(fd.release());
}

void Report(Asker* asker, const base::Error& err) {
  if (!asker) return;
  if (err) (void)writeAll(asker->fd(), err.Text().data(), err.Text().size());
  // The Asker closes its socket when it goes; shut it now so the first
  // process sees the end of the text at once.
  shutdown(asker->fd(), SHUT_RDWR);
}

}  // namespace elevate
