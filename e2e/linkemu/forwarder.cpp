/*
 * Relays UDP datagrams between loopback clients and one target, passing each direction through an
 * emulated link. Start binds the listening socket and launches a thread running loop, which waits
 * for a readable socket or the next link event, lets receive push whatever arrived into the links,
 * then sends what they release. Clients are created by clientFor on their first datagram and stay
 * until destruction. The mutex guards clients and the refusal count between that thread and
 * Counters, and is not held while waiting.
 */
#include "e2e/linkemu/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/format.h"

namespace linkemu {
namespace {

// Address in bits 16 to 47 and port in the low 16, both left in network order, so two different
// endpoints can't share a key.
uint64_t key(const sockaddr_in& a) { return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port; }

// Reads errno, so call it right after the failing call, before a close can overwrite it.
base::Error sysError(const char* what) { return base::Errorf("%s: %s", what, std::strerror(errno)); }

// A non-blocking UDP socket with room for a burst.
base::Result<int> udpSocket() {
  // Non-blocking matters: receive reads each socket until it returns an error, and would hang on a
  // blocking one.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("udp socket");
  int size = 1 << 21;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

}  // namespace

base::Result<sockaddr_in> ParseAddress(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return base::Errorf("address %q has no port", text);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1)
    return base::Errorf("address %q is no IPv4 address", text);
  std::string port = text.substr(colon + 1);
  // The length and digit tests run first so that std::stoi can't throw. "70000" passes them and
  // fails the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) == 0 || std::stoi(port) > 65535)
    return base::Errorf("address %q has a bad port", text);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  return a;
}

base::Error ForwarderOptions::Check() const {
  if (target.sin_family != AF_INET || target.sin_port == 0) return base::Errorf("forwarder needs a target");
  RETURN_IF_ERROR(up.Check());
  RETURN_IF_ERROR(down.Check());
  if (maxClients == 0) return base::Errorf("forwarder needs room for a client");
  return {};
}

base::Result<std::unique_ptr<Forwarder>> Forwarder::Start(const ForwarderOptions& options, base::Clock& clock) {
  RETURN_IF_ERROR(options.Check());
  // From here an early return destroys the forwarder, whose destructor closes the descriptors
  // opened so far; the rest are still -1.
  std::unique_ptr<Forwarder> f(new Forwarder(options, clock));
  ASSIGN_OR_RETURN(f->listen_, udpSocket());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(options.listenPort);
  if (bind(f->listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return sysError("bind forwarder");
  // Reads the address back because with listenPort 0 the kernel has only now picked the port.
  socklen_t len = sizeof a;
  if (getsockname(f->listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return sysError("forwarder address");
  f->port_ = ntohs(a.sin_port);
  if (pipe2(f->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return sysError("forwarder pipe");
  // Started last, so the thread sees the port and pipe already set. The raw pointer stays valid
  // because the destructor joins the thread.
  f->thread_ = std::jthread([p = f.get()](std::stop_token st) { p->loop(st); });
  return f;
}

Forwarder::~Forwarder() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // The byte cuts the wait short. It follows the stop request, so the woken loop finds the stop
    // already set.
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    thread_.join();
  }
  // No lock is needed once the thread has been joined.
  for (auto& [k, c] : clients_) close(c.fd);
  for (int fd : {listen_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

ForwarderCounters Forwarder::Counters() const {
  std::lock_guard lock(mu_);
  ForwarderCounters out;
  auto add = [](LinkCounters& to, const LinkCounters& from) {
    to.accepted += from.accepted;
    to.lost += from.lost;
    to.overflowed += from.overflowed;
    to.delivered += from.delivered;
    to.deliveredBytes += from.deliveredBytes;
  };
  for (const auto& [k, c] : clients_) {
    add(out.up, c.up->Counters());
    add(out.down, c.down->Counters());
  }
  out.clients = clients_.size();
  out.refusedClients = refused_;
  return out;
}

Forwarder::Client* Forwarder::clientFor(const sockaddr_in& from) {
  auto it = clients_.find(key(from));
  if (it != clients_.end()) return &it->second;
  if (clients_.size() >= opt_.maxClients) {
    // Counted per datagram: an unknown address that sends three while the table is full adds
    // three.
    refused_++;
    return nullptr;
  }
  auto fd = udpSocket();
  if (!fd.ok()) return nullptr;
  // Connecting fixes the target as the peer, so send needs no address and datagrams from elsewhere
  // are not received.
  if (connect(*fd, reinterpret_cast<const sockaddr*>(&opt_.target), sizeof opt_.target) != 0) {
    close(*fd);
    return nullptr;
  }
  Client c;
  c.addr = from;
  c.fd = *fd;
  // Each client's links draw their own losses, from seeds that differ.
  LinkOptions up = opt_.up, down = opt_.down;
  // The table size is read before insertion. With both base seeds at 1, the first client gets 1
  // and 2, the second 3 and 4.
  up.seed += static_cast<uint32_t>(clients_.size()) * 2;
  down.seed += static_cast<uint32_t>(clients_.size()) * 2 + 1;
  c.up = std::make_unique<Link>(up);
  c.down = std::make_unique<Link>(down);
  // The pointer stays valid as more clients join, since std::map doesn't move its nodes.
  return &clients_.emplace(key(from), std::move(c)).first->second;
}

void Forwarder::receive(base::SteadyTime now) {
  // Larger than any UDP payload over IPv4, so nothing is truncated.
  std::vector<char> buf(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(listen_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // An empty datagram gives 0 and is forwarded too; only an error, such as nothing left to read,
    // ends the loop.
    if (n < 0) break;
    if (Client* c = clientFor(from)) c->up->Push(now, std::string(buf.data(), static_cast<size_t>(n)));
  }
  for (auto& [k, c] : clients_) {
    for (;;) {
      ssize_t n = recv(c.fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      c.down->Push(now, std::string(buf.data(), static_cast<size_t>(n)));
    }
  }
}

void Forwarder::loop(std::stop_token stop) {
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    std::optional<base::SteadyTime> next;
    {
      std::lock_guard lock(mu_);
      // Rebuilt on each pass, as receive may have added clients.
      fds.assign({{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}});
      for (auto& [k, c] : clients_) {
        fds.push_back({c.fd, POLLIN, 0});
        for (const Link* l : {c.up.get(), c.down.get()}) {
          auto t = l->NextEvent();
          if (t && (!next || *t < *next)) next = t;
        }
      }
    }
    // Wait at most a second when no link has anything pending.
    timespec ts{1, 0};
    if (next) {
      // An overdue event gives a zero wait, not a negative one. 1.5 s splits into 1 s and
      // 500,000,000 ns.
      auto wait = std::max(std::chrono::nanoseconds(0), *next - clock_.Now());
      ts.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
    }
    if (ppoll(fds.data(), fds.size(), &ts, nullptr) < 0 && errno != EINTR) return;
    std::lock_guard lock(mu_);
    base::SteadyTime now = clock_.Now();
    receive(now);
    for (auto& [k, c] : clients_) {
      for (std::string& p : c.up->Poll(now)) (void)!send(c.fd, p.data(), p.size(), 0);
      // Replies leave through the listening socket, so a client sees them come from the port it
      // sent to.
      for (std::string& p : c.down->Poll(now))
        (void)!sendto(listen_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&c.addr), sizeof c.addr);
    }
  }
}

}  // namespace linkemu
