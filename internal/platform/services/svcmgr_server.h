// tavilo-svcmgr's control socket: each client connection gets a thread that
// hands its requests to the table. Clients of uid 0 or of the manager's own
// uid are privileged; others get the rights every user has.
//
//   ASSIGN_OR_RETURN(auto server, Server::Start(*table, windows + "/svcmgr/control.sock"));
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/services/service_table.h"

namespace platform::services {

class Server {
 public:
  static constexpr size_t kMaxClients = 64;
  static base::Result<std::unique_ptr<Server>> Start(ServiceTable& table, const std::string& socketPath);
  // Stops accepting, closes the clients' connections and joins their threads.
  ~Server();

 private:
  Server(ServiceTable& table, std::string path, int listenFd) : table_(table), path_(std::move(path)), listenFd_(listenFd) {}
  void acceptLoop();
  void serveClient(int fd, bool privileged, std::atomic<bool>& done);

  ServiceTable& table_;
  const std::string path_;
  int listenFd_;
  std::mutex mu_;
  bool stopping_ = false;       // guarded by mu_
  std::set<int> clients_;       // open client descriptors; guarded by mu_
  struct Client {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Client> threads_;  // guarded by mu_; finished ones are joined at the next accept
  std::jthread acceptor_;
};

}  // namespace platform::services
