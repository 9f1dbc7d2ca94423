/*
 * Accepts local connections for the service table and serves each one on its own thread. The
 * accept loop identifies the peer, admits or refuses it under mu_, and starts serveClient, which
 * passes each request line to the table and writes back the reply. The connection counts, open
 * descriptors and thread list are shared under mu_, while a done flag per client tells the accept
 * loop which threads it can join. Shutdown wakes the blocked threads, joins the acceptor first and
 * the clients next, and only then closes the listening socket. The table and the clock are held by
 * reference and must outlive the server.
 */
#include "internal/platform/services/svcmgr_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/log.h"
#include "internal/platform/services/wire.h"

namespace platform::services {

namespace {

// How often a waiting connection looks at the clock.
constexpr int kDeadlineCheckMs = 100;

base::Json answer(const base::Error& err) { return {{"error", CodeOf(err)}, {"text", err.Text()}}; }

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(ServiceTable& table, const std::string& socketPath,
                                                    base::Clock& clock) {
  // Every user may connect, as every user may open the service manager.
  ASSIGN_OR_RETURN(int fd, wire::Listen(socketPath, 0666));
  std::unique_ptr<Server> s(new Server(table, socketPath, fd, clock));
  // Started last, because the loop uses the other members at once. The raw pointer stays valid
  // when the unique_ptr is moved to the caller.
  s->acceptor_ = std::jthread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Server::~Server() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // shutdown makes the blocked accept4 and the clients' poll calls return; the descriptors stay
    // open until their threads are done with them.
    shutdown(listenFd_, SHUT_RDWR);
    for (int fd : clients_) shutdown(fd, SHUT_RDWR);
  }
  // Assigning an empty jthread joins the acceptor, so nothing can be added to threads_ after this.
  acceptor_ = {};
  std::vector<Client> threads;
  {
    std::lock_guard lock(mu_);
    // Moved out so the joins happen without mu_: each serveClient takes mu_ on its way out and
    // would deadlock against a join under the lock.
    threads = std::move(threads_);
  }
  threads.clear();
  close(listenFd_);
  unlink(path_.c_str());
}

// With the present limits, unprivileged clients together get 64 - 16 = 48 connections, which six
// accounts with 8 each use up. Privileged clients are bound only by the total of 64.
std::string Server::refusal(uid_t uid, bool privileged) const {
  if (clients_.size() >= kMaxClients) return "the service manager has too many connections";
  if (privileged) return "";
  if (unprivileged_ >= kMaxClients - kKeptForPrivileged) return "the service manager has too many connections";
  auto it = perUid_.find(uid);
  if (it != perUid_.end() && it->second >= kMaxPerUid) return "this account has too many connections to the service manager";
  return "";
}

void Server::noteRefused(uid_t uid, const std::string& why) {
  base::SteadyTime now = clock_.Now();
  auto it = noted_.find(uid);
  if (it != noted_.end() && now - it->second < std::chrono::minutes(1)) return;
  // Old entries are dropped only once the map reaches 1024, which bounds its size without a sweep
  // on each refusal.
  if (noted_.size() >= 1024) std::erase_if(noted_, [&](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
  if (noted_.size() >= 1024) return;  // as many accounts as that in a minute: stay quiet
  noted_[uid] = now;
  base::Logf("service manager: refused a connection of uid %d: %s", uid, why);
}

void Server::acceptLoop() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::unique_lock lock(mu_);
    if (stopping_) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      base::Logf("service manager: accept: %s", std::strerror(errno));
      return;
    }
    auto peer = wire::PeerOf(fd);
    if (!peer) {
      close(fd);
      continue;
    }
    bool privileged = peer->uid == 0 || peer->uid == geteuid();
    // Joining under mu_ cannot deadlock here, since a thread sets done only after it has released
    // mu_.
    std::erase_if(threads_, [](const Client& c) { return c.done->load(); });  // joins them
    if (std::string why = refusal(peer->uid, privileged); !why.empty()) {
      noteRefused(peer->uid, why);
      lock.unlock();
      // One answer, so the client reads why instead of a broken pipe; a
      // client that doesn't read loses it, never holds up the accept.
      std::string line = base::DumpCompact(answer(base::Errorf("%w: %s", ErrServiceCannotAcceptControl, why))) + "\n";
      (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      continue;
    }
    // Registered before the thread starts, so the destructor can shut it down and the next refusal
    // check counts it.
    clients_.insert(fd);
    if (!privileged) {
      perUid_[peer->uid]++;
      unprivileged_++;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    uid_t uid = peer->uid;
    threads_.push_back(
        {done, std::jthread([this, fd, uid, privileged, done] { serveClient(fd, uid, privileged, *done); })});
  }
}

void Server::serveClient(int fd, uid_t uid, bool privileged, std::atomic<bool>& done) {
  {
    wire::LineSocket conn(fd);
    // Until its first whole request, and while part of a line waits, a
    // connection has kRequestDeadline; a proven client may stay idle.
    bool proven = false;
    base::SteadyTime deadline = clock_.Now() + kRequestDeadline;
    for (;;) {
      // Buffered lines come first: one read may bring several requests, and poll would not report
      // those already taken from the socket.
      auto line = conn.TakeLine();
      if (!line.ok()) break;
      if (!*line) {
        // The deadline is measured on clock_, not by poll's timeout, so an unproven or half-sent
        // request wakes every 100 ms to compare. A proven client with an empty buffer waits
        // without limit.
        if ((!proven || conn.Pending()) && clock_.Now() >= deadline) break;
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, proven && !conn.Pending() ? -1 : kDeadlineCheckMs);
        if (rc < 0 && errno != EINTR) break;
        if (rc > 0) {
          bool wasEmpty = !conn.Pending();
          if (conn.Fill()) break;
          // Set only at a line's first bytes, so sending the rest slowly doesn't extend it.
          if (wasEmpty && proven) deadline = clock_.Now() + kRequestDeadline;  // a new line begins
        }
        continue;
      }
      proven = true;
      auto request = base::ParseJson(**line);
      base::Json reply = request.ok() && request->is_object()
                             ? table_.Handle(*request, privileged)
                             : base::Json{{"error", CodeOf(ErrInvalidParameter)}, {"text", "bad request"}};
      if (conn.WriteLine(reply)) break;
      deadline = clock_.Now() + kRequestDeadline;
    }
    // Declared after conn and so destroyed before it: mu_ is released first, then the descriptor
    // closes. As it has already left clients_, the destructor can't shut down a reused number.
    std::lock_guard lock(mu_);
    clients_.erase(fd);
    if (!privileged) {
      unprivileged_--;
      if (--perUid_[uid] == 0) perUid_.erase(uid);
    }
  }  // the descriptor closes here, after it left clients_
  // Must stay the last step, as the accept loop may join this thread as soon as it sees the flag.
  done = true;
}

}  // namespace platform::services
