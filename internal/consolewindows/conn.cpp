/*
 * Carries bytes over non-blocking IPv4 TCP sockets, with optional deadlines. Dial and Accept
 * produce connections; reads and writes try the system call first and go to poll only when it
 * would block, so a deadline matters only while waiting. Each object owns its descriptors, with -1
 * meaning none, and moving hands them over. A listener also holds a pipe, through which Shutdown
 * ends a waiting Accept.
 */
#include "internal/consolewindows/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/base/format.h"

namespace consolewindows {

const base::Error ErrClosed = base::Error::New("use of closed network connection");
const base::Error ErrTimeout = base::Error::New("i/o timeout");
const base::Error ErrEOF = base::Error::New("EOF");

namespace {

base::Error sysError(std::string_view what, int err) {
  return base::Errorf("%s: %s", what, std::strerror(err));
}

}  // namespace

// The source is left at -1, so its destructor doesn't close the descriptor that now belongs here.
Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), deadline_(o.deadline_) { o.fd_ = -1; }

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    deadline_ = o.deadline_;
    o.fd_ = -1;
  }
  return *this;
}

Conn::~Conn() { Close(); }

// The delay becomes a fixed point in time, so one deadline covers all the waits of the calls that
// follow until it is set again or cleared.
void Conn::SetDeadline(std::optional<std::chrono::milliseconds> after) {
  if (after) {
    deadline_ = std::chrono::steady_clock::now() + *after;
  } else {
    deadline_.reset();
  }
}

// Any event poll reports ends the wait, errors and hang-ups included; the caller then repeats its
// recv or sendmsg, which gives the actual error.
base::Error Conn::wait(short events) {
  for (;;) {
    int timeout = -1;
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      // The cast drops fractions: with 2.7 ms left the count is 2 and poll gets 3, while less than
      // 1 ms left already counts as expired.
      if (left.count() <= 0) return ErrTimeout;
      // Round up so a wait never ends just short of the deadline and spins.
      timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX));
    }
    pollfd p{fd_, events, 0};
    int n = poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (n == 0) continue;  // the loop's top reports the deadline
    return {};
  }
}

// Succeeds only with the whole buffer filled. On failure `got` still tells how many bytes came in,
// and these are already taken from the socket. An empty buffer succeeds without touching it.
base::Error Conn::ReadFull(std::span<uint8_t> buf, size_t* got) {
  size_t done = 0;
  auto finish = [&](base::Error err) {
    if (got) *got = done;
    return err;
  };
  if (fd_ < 0) return finish(ErrClosed);
  while (done < buf.size()) {
    ssize_t n = ::recv(fd_, buf.data() + done, buf.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // An end before the first byte is a plain EOF, so callers can tell a close between messages
    // from one that cut a message short.
    if (n == 0) return finish(done == 0 ? ErrEOF : base::Errorf("unexpected %w", ErrEOF));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto err = wait(POLLIN)) return finish(err);
      continue;
    }
    return finish(sysError("read", errno));
  }
  return finish({});
}

base::Error Conn::Write(std::span<const uint8_t> data) {
  std::span<const uint8_t> parts[1] = {data};
  return Write(parts);
}

base::Error Conn::Write(std::span<const std::span<const uint8_t>> parts) {
  if (fd_ < 0) return ErrClosed;
  // A private copy of the list, because partial sends move its entries forward; the caller's spans
  // stay as they were.
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (auto p : parts) {
    if (!p.empty()) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // The kernel refuses a longer list in one call, so the remainder goes out on later passes.
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    // With MSG_NOSIGNAL a peer that has gone gives an EPIPE error here instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        RETURN_IF_ERROR(wait(POLLOUT));
        continue;
      }
      return sysError("write", errno);
    }
    // Drops the entries sent in full and trims the one sent in part: with 12 and 100 bytes queued
    // and 40 sent, the first goes, and the second moves on by 28 and has 72 left.
    size_t left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      first++;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

// Finds the user owning the other end by looking up its socket in this machine's IPv4 TCP table;
// nullopt when the table can't be read or has no such row.
std::optional<uint32_t> Conn::PeerUid() const {
  sockaddr_in mine{}, theirs{};
  socklen_t len = sizeof mine;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return std::nullopt;
  len = sizeof theirs;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return std::nullopt;
  // The peer's socket is the row whose local end is our remote one: the
  // kernel prints addresses as the raw 32-bit word and ports in host order.
  char local[16], remote[16];
  std::snprintf(local, sizeof local, "%08X:%04X", theirs.sin_addr.s_addr, ntohs(theirs.sin_port));
  std::snprintf(remote, sizeof remote, "%08X:%04X", mine.sin_addr.s_addr, ntohs(mine.sin_port));
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (!f) return std::nullopt;
  std::optional<uint32_t> uid;
  char line[512];
  while (!uid && std::fgets(line, sizeof line, f)) {
    char l[64], r[64];
    unsigned state = 0, u = 0;
    // The table's heading line doesn't yield four fields, so it is skipped here.
    if (std::sscanf(line, " %*u: %63s %63s %x %*s %*s %*s %u", l, r, &state, &u) != 4) continue;
    if (std::strcmp(l, local) == 0 && std::strcmp(r, remote) == 0) uid = u;
  }
  std::fclose(f);
  return uid;
}

// Both descriptors refer to the same socket: closing one leaves the other usable, but Shutdown on
// either ends the connection for both.
base::Result<Conn> Conn::Duplicate() const {
  if (fd_ < 0) return ErrClosed;
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return sysError("dup", errno);
  return Conn(fd);
}

// Leaves the descriptor open, so a thread blocked in poll on it wakes up and the number can't be
// reused under that thread, as it could after Close.
void Conn::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) {
  wake_[0] = o.wake_[0];
  wake_[1] = o.wake_[1];
  o.fd_ = -1;
  o.wake_[0] = o.wake_[1] = -1;
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    // The destructor closes the old descriptors, and the move constructor, which can't throw,
    // rebuilds the object in place.
    this->~Listener();
    new (this) Listener(std::move(o));
  }
  return *this;
}

Listener::~Listener() {
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  fd_ = wake_[0] = wake_[1] = -1;
}

std::string Listener::Address() const { return "127.0.0.1:" + std::to_string(port_); }

base::Result<Conn> Listener::Accept() {
  if (fd_ < 0) return ErrClosed;
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("accept", errno);
    }
    // Looked at before the socket, so a shutdown wins over a connection that is already queued.
    if (p[1].revents) return ErrClosed;
    // A queued connection can vanish after poll; the listening socket is non-blocking, so that
    // gives an error to retry and not a hang. The new socket must be non-blocking too, since the
    // deadlines rely on EAGAIN.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return sysError("accept", errno);
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Conn(c);
  }
}

// The byte is never read back, so the pipe stays readable and later Accept calls return ErrClosed
// as well.
void Listener::Shutdown() {
  if (wake_[1] >= 0) {
    uint8_t b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
}

base::Result<Listener> Listen(uint16_t port) {
  // Owns the descriptors from the start, so each error return below closes whatever was opened.
  Listener l;
  l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l.fd_ < 0) return sysError("listen", errno);
  if (::pipe2(l.wake_, O_CLOEXEC | O_NONBLOCK) != 0) return sysError("listen", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return sysError("listen", errno);
  if (::listen(l.fd_, 8) != 0) return sysError("listen", errno);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose a port; this reads back the one in use for Address.
  if (::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return sysError("listen", errno);
  l.port_ = ntohs(a.sin_port);
  return l;
}

// Takes "localhost" or a numeric IPv4 address and does no name lookup.
base::Result<Conn> Dial(std::string_view endpoint, std::chrono::milliseconds timeout) {
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return base::Errorf("dial tcp %s: missing port in address", endpoint);
  std::string host(endpoint.substr(0, colon));
  std::string portText(endpoint.substr(colon + 1));
  if (host == "localhost") host = "127.0.0.1";
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (portText.empty() || *end != '\0' || port <= 0 || port > 65535 ||
      inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    return base::Errorf("dial tcp %s: invalid address", endpoint);
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("dial", errno);
  // Takes ownership at once, so the error returns below close the socket.
  Conn c(fd);
  c.SetDeadline(timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return base::Errorf("dial tcp %s: %s", endpoint, std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return base::Errorf("dial tcp %s: %w", endpoint, ErrTimeout);
    // Poll reports a failed connect as ready too, so the outcome has to be read from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0 || err != 0) {
      return base::Errorf("dial tcp %s: %s", endpoint, std::strerror(n < 0 ? errno : err));
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The time limit was for connecting only; without this, later reads and writes would inherit it.
  c.SetDeadline(std::nullopt);
  return c;
}

}  // namespace consolewindows
