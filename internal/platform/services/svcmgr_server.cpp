#include "internal/platform/services/svcmgr_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/log.h"
#include "internal/platform/services/wire.h"

namespace platform::services {

base::Result<std::unique_ptr<Server>> Server::Start(ServiceTable& table, const std::string& socketPath) {
  // Every user may connect, as every user may open the service manager.
  ASSIGN_OR_RETURN(int fd, wire::Listen(socketPath, 0666));
  std::unique_ptr<Server> s(new Server(table, socketPath, fd));
  s->acceptor_ = std::jthread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Server::~Server() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    for (int fd : clients_) shutdown(fd, SHUT_RDWR);
  }
  acceptor_ = {};
  std::vector<Client> threads;
  {
    std::lock_guard lock(mu_);
    threads = std::move(threads_);
  }
  threads.clear();
  close(listenFd_);
  unlink(path_.c_str());
}

void Server::acceptLoop() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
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
    if (!peer || clients_.size() >= kMaxClients) {
      close(fd);
      continue;
    }
    std::erase_if(threads_, [](const Client& c) { return c.done->load(); });  // joins them
    clients_.insert(fd);
    bool privileged = peer->uid == 0 || peer->uid == geteuid();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({done, std::jthread([this, fd, privileged, done] { serveClient(fd, privileged, *done); })});
  }
}

void Server::serveClient(int fd, bool privileged, std::atomic<bool>& done) {
  {
    wire::LineSocket conn(fd);
    for (;;) {
      auto line = conn.ReadLine(-1);
      if (!line.ok()) break;
      auto request = base::ParseJson(*line);
      base::Json answer = request.ok() && request->is_object()
                              ? table_.Handle(*request, privileged)
                              : base::Json{{"error", CodeOf(ErrInvalidParameter)}, {"text", "bad request"}};
      if (conn.WriteLine(answer)) break;
    }
    std::lock_guard lock(mu_);
    clients_.erase(fd);
  }  // the descriptor closes here, after it left clients_
  done = true;
}

}  // namespace platform::services
