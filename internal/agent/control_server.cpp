// Listen, Serve, the connection handler and the status stream, and the
// client side (Dial, requestApp).
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <list>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "internal/agent/control.h"
#include "internal/agent/loop.h"
#include "internal/agent/thread_set.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/env/env.h"

namespace agent {

namespace {

constexpr size_t kWatchQueue = 16;
// How often a connection waiting for its request looks at the clock.
constexpr auto kDeadlineCheck = std::chrono::milliseconds(100);
constexpr auto kBusyRetry = std::chrono::seconds(1);
constexpr auto kDialPause = std::chrono::milliseconds(20);

base::Error errnoError(std::string_view what) { return base::Errorf("%s: %s", what, std::strerror(errno)); }

base::Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return base::Errorf("socket path %s is too long", path);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool sendResponse(int fd, const Response& r) { return !writeAll(fd, base::DumpCompact(ResponseToJson(r)) + "\n"); }

// The "watch" stream: snapshots from the model's listener, at most 16
// waiting (newer ones dropped), until the client closes or a write fails.
void watch(int fd, const ServeOptions& o) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Status> queue;  // guarded by mu
    bool ended = false;        // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  std::function<void()> unsubscribe;
  CallResult called = o.loop.Call([&] {
    unsubscribe = o.model.Subscribe([shared](const Status& s) {
      std::lock_guard lock(shared->mu);
      if (shared->queue.size() >= kWatchQueue) return;  // a slow client never holds up the loop
      shared->queue.push_back(s);
      shared->cv.notify_one();
    });
  });
  if (called == CallResult::kStopped || !unsubscribe) {
    // A stopped loop never sends a snapshot: answer instead of hanging.
    sendResponse(fd, Response{});
    return;
  }
  std::jthread reader([fd, shared] {
    char b;
    for (;;) {
      ssize_t n = read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    std::lock_guard lock(shared->mu);
    shared->ended = true;
    shared->cv.notify_one();
  });
  for (;;) {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->ended || !shared->queue.empty(); });
    if (shared->ended) break;
    Status s = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    if (!sendResponse(fd, Response{.OK = true, .Status = std::move(s)})) break;
  }
  o.loop.Post(std::move(unsubscribe));
  shutdown(fd, SHUT_RDWR);  // ends the reader
}

// Whether the client has closed its connection (both ways: one that only
// ended its writing still reads the answer).
bool clientGone(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

void serveConnection(int fd, const ServeOptions& o) {
  LineReader lines(fd, kMaxRequestLine);
  for (;;) {
    // A silent client is closed at the deadline, so it can't keep a place.
    const base::SteadyTime deadline = o.clock->Now() + kRequestDeadline;
    base::Result<std::string> line = base::Error::New("");
    for (;;) {
      line = lines.Next(std::chrono::steady_clock::now() + kDeadlineCheck);
      if (line.ok() || line.error() != ErrNoAnswer) break;
      if (o.clock->Now() >= deadline) return;
    }
    if (!line.ok()) return;
    auto req = RequestFromJson(*line);
    if (!req.ok()) {
      sendResponse(fd, Response{});
      return;
    }
    if (req->Command == "watch") {
      watch(fd, o);
      return;
    }
    Response resp;
    bool quit = false;
    bool gone = false;
    if (o.loop.Call([&] {
          // The loop may come to it long after: a client that gave up must
          // not have its pause or disconnect applied to a later moment.
          if ((gone = clientGone(fd))) return;
          resp = handle(o.model, *req);
          quit = req->Command == "quit" && o.model.AllowQuit();
        }) == CallResult::kStopped) {
      resp = Response{};
      quit = false;
    }
    if (gone || !sendResponse(fd, resp)) return;
    if (quit) {
      if (o.quit) o.loop.Post(o.quit);
      return;
    }
  }
}

// The lock file, never through a symbolic link: a link planted at its name
// is replaced by a plain file. Not a FIFO or device either: opening one
// could block or lock something else.
base::Result<int> openLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0 && errno == ELOOP && attempt == 0) {
      base::Logf("control: %s was a symbolic link; it is replaced by a lock file", path);
      if (unlink(path.c_str()) != 0) return base::Errorf("replace the link at %s: %s", path, std::strerror(errno));
      continue;
    }
    if (fd < 0) return base::Errorf("open %s: %s", path, std::strerror(errno));
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return base::Errorf("open %s: not a plain file", path);
    }
    return fd;
  }
  return base::Errorf("open %s: is a symbolic link", path);
}

// The peer's uid when it may be served.
std::optional<uid_t> peerAllowed(int fd, uid_t owner, const std::function<bool(uid_t)>& alsoAllowed) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  if (cred.uid == 0 || cred.uid == owner || (alsoAllowed && alsoAllowed(cred.uid))) return cred.uid;
  return std::nullopt;
}

}  // namespace

const base::Error ErrLineTooLong = base::Error::New("line too long");
const base::Error ErrNoAnswer = base::Error::New("no answer in time");
const base::Error ErrEndOfInput = base::Error::New("connection closed");

base::Result<std::string> LineReader::Next(Deadline deadline) {
  for (;;) {
    size_t lf = buf_.find('\n', scanned_);
    if (lf != std::string::npos) {
      if (lf > limit_) return ErrLineTooLong;
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned_ = buf_.size();
    if (buf_.size() > limit_) return ErrLineTooLong;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ErrNoAnswer;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errnoError("wait for a line");
      if (r == 0) return ErrNoAnswer;
    }
    // At most what the line may still take, so a peer can't make it grow.
    char chunk[8192];
    size_t room = std::min(sizeof chunk, limit_ + 1 - buf_.size());
    ssize_t n = read(fd_, chunk, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("read");
    if (n == 0) return ErrEndOfInput;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

base::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errnoError("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

LockedListener::LockedListener(int listenFd, int lockFd, uid_t owner, std::string path)
    : listenFd_(listenFd), lockFd_(lockFd), owner_(owner), path_(std::move(path)) {}

LockedListener::~LockedListener() { (void)Close(); }

int LockedListener::Accept() {
  int fd;
  {
    std::lock_guard lock(mu_);
    if (closed_) return -1;
    fd = listenFd_;
  }
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return -1;
  }
}

base::Error LockedListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Error();
  closed_ = true;
  // shutdown wakes a thread blocked in accept, which then ends.
  shutdown(listenFd_, SHUT_RDWR);
  base::Error err;
  if (close(listenFd_) != 0) err = errnoError("close listener");
  close(lockFd_);
  return err;
}

base::Result<std::unique_ptr<LockedListener>> ListenAt(const std::string& configDir,
                                                        const std::string& socketPath) {
  RETURN_IF_ERROR(base::MakeDirs(folderOf(socketPath), 0700));
  RETURN_IF_ERROR(base::MakeDirs(configDir, 0700));
  std::string lockPath = configDir + "/app.lock";
  ASSIGN_OR_RETURN(int lockFd, openLockFile(lockPath));
  // An open-file-description lock: a second lock fails even within this
  // process, and closing another descriptor of the file keeps it.
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(lockFd, F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    close(lockFd);
    if (e == EAGAIN || e == EACCES) return base::Error::New("already running");
    return base::Errorf("lock %s: %s", lockPath, std::strerror(e));
  }
  struct stat st{};
  if (stat(configDir.c_str(), &st) != 0) {
    base::Error err = base::Errorf("inspect %s: %s", configDir, std::strerror(errno));
    close(lockFd);
    return err;
  }
  auto fail = [&](base::Error err, int fd) -> base::Error {
    if (fd >= 0) close(fd);
    close(lockFd);
    return err;
  };
  auto addr = unixAddr(socketPath);
  if (!addr.ok()) return fail(addr.error(), -1);
  unlink(socketPath.c_str());  // left by a process that ended without closing
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError("socket"), -1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
    return fail(base::Errorf("listen on %s: %s", socketPath, std::strerror(errno)), fd);
  // A burst of clients (a script, trays and the command line at once)
  // waits here rather than being refused.
  if (listen(fd, SOMAXCONN) != 0) return fail(base::Errorf("listen on %s: %s", socketPath, std::strerror(errno)), fd);
  chmod(socketPath.c_str(), 0600);
  return std::make_unique<LockedListener>(fd, lockFd, st.st_uid, socketPath);
}

std::string SocketPath(const env::Environment& e) { return e.RuntimeDir() + "/control.sock"; }

base::Result<std::unique_ptr<LockedListener>> Listen(const env::Environment& e) {
  return ListenAt(e.ConfigDir(), SocketPath(e));
}

void Serve(LockedListener& listener, const ServeOptions& options) {
  struct Open {
    std::mutex mu;
    std::set<int> fds;              // guarded by mu; each closed by its own thread as it ends
    size_t others = 0;              // guarded by mu; connections of accounts other than root
  } open;
  std::map<uid_t, base::SteadyTime> noted;  // the accept loop's: last busy line logged per uid
  ThreadSet threads;
  for (;;) {
    int fd = listener.Accept();
    if (fd < 0) break;
    std::optional<uid_t> uid = peerAllowed(fd, listener.Owner(), options.alsoAllowed);
    if (!uid) {
      close(fd);  // another local account gets no answer
      continue;
    }
    bool busy;
    {
      std::lock_guard l(open.mu);
      busy = open.fds.size() >= kMaxControlConnections || (*uid != 0 && open.others >= kMaxConnectionsOfOthers);
      if (!busy) {
        open.fds.insert(fd);
        if (*uid != 0) open.others++;
      }
    }
    if (busy) {
      base::SteadyTime now = options.clock->Now();
      auto last = noted.find(*uid);
      if (last == noted.end() || now - last->second >= std::chrono::minutes(1)) {
        if (noted.size() < 1024) noted[*uid] = now;
        base::Logf("control: uid %d has too many connections open; a new one was told to try again", *uid);
      }
      // At once, without waiting on a client that doesn't read.
      std::string line = base::DumpCompact(ResponseToJson({.OK = false, .Error = kBusyText})) + "\n";
      (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      continue;
    }
    threads.Start([fd, root = *uid == 0, &open, &options] {
      serveConnection(fd, options);
      std::lock_guard l(open.mu);
      open.fds.erase(fd);
      if (!root) open.others--;
      close(fd);  // at once: a client's descriptor is never kept past its connection
    });
  }
  {
    std::lock_guard l(open.mu);
    for (int fd : open.fds) shutdown(fd, SHUT_RDWR);
  }
  threads.JoinAll();
}

namespace {

// One connect without waiting; errno tells a refusal (ECONNREFUSED: nothing
// listens; EAGAIN: the backlog is full).
int connectNow(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

base::Result<int> Dial(const std::vector<std::string>& paths, std::chrono::milliseconds retry) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    base::Error first;
    bool again = false;
    const auto waited = std::chrono::steady_clock::now() - start;
    for (const auto& p : paths) {
      auto addr = unixAddr(p);
      base::Error err = addr.error();
      if (addr.ok()) {
        int fd = connectNow(*addr);
        if (fd >= 0) return fd;
        int e = errno;
        if ((e == EAGAIN && waited < std::max<std::chrono::nanoseconds>(retry, kBusyRetry)) ||
            (e == ECONNREFUSED && waited < retry))
          again = true;
        err = base::Errorf("dial %s: %s", p, std::strerror(e));
      }
      if (!first) first = err;
    }
    if (!again) return first ? first : base::Error::New("no control socket to dial");
    std::this_thread::sleep_for(kDialPause);
  }
}

base::Result<int> Dial(const env::Environment& e) { return Dial(e.SocketPaths()); }

AppReply requestApp(const std::vector<std::string>& paths, const std::string& failText, const Request& req,
                    std::chrono::milliseconds deadline) {
  AppReply fail{false, failText, std::nullopt};
  auto fd = Dial(paths);
  if (!fd.ok()) return fail;
  auto end = std::chrono::steady_clock::now() + deadline;
  auto reply = [&]() -> std::optional<Response> {
    // The deadline covers the write and the read together.
    timeval tv{};
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
    tv.tv_sec = left.count() / 1000000;
    tv.tv_usec = left.count() % 1000000;
    setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (writeAll(*fd, base::DumpCompact(RequestToJson(req)) + "\n")) return std::nullopt;
    LineReader lines(*fd, kMaxResponseLine);
    base::Result<std::string> line = lines.Next(end);
    if (!line.ok()) return std::nullopt;
    auto resp = ResponseFromJson(*line);
    if (!resp.ok()) return std::nullopt;
    return *resp;
  }();
  close(*fd);
  if (!reply) return fail;
  return AppReply{reply->OK, reply->Error, std::move(reply->Status)};
}

}  // namespace agent
