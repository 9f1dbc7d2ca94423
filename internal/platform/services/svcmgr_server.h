// tavilo-svcmgr's control socket: each client connection gets a thread that
// hands its requests to the table. Clients of uid 0 or of the manager's own
// uid are privileged; others get the rights every user has.
//
//   ASSIGN_OR_RETURN(auto server, Server::Start(*table, windows + "/svcmgr/control.sock", base::RealClock()));
//
// Every local account may connect, so none may take what root needs: each
// unprivileged uid holds at most kMaxPerUid connections, all of them
// together kMaxClients - kKeptForPrivileged, and a connection that has not
// sent its first whole request (or sits on part of a line) for
// kRequestDeadline is closed. A refused connection gets one answer line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/platform/services/service_table.h"

namespace platform::services {

class Server {
 public:
  static constexpr size_t kMaxClients = 64;
  static constexpr size_t kKeptForPrivileged = 16;
  static constexpr size_t kMaxPerUid = 8;
  static constexpr std::chrono::seconds kRequestDeadline{10};

  static base::Result<std::unique_ptr<Server>> Start(ServiceTable& table, const std::string& socketPath,
                                                     base::Clock& clock);
  // Stops accepting, closes the clients' connections and joins their threads.
  ~Server();

 private:
  Server(ServiceTable& table, std::string path, int listenFd, base::Clock& clock)
      : table_(table), path_(std::move(path)), listenFd_(listenFd), clock_(clock) {}
  void acceptLoop();
  // Why a new connection of `uid` is refused, or empty; mu_ held.
  std::string refusal(uid_t uid, bool privileged) const;
  void serveClient(int fd, uid_t uid, bool privileged, std::atomic<bool>& done);
  // At most one line per uid a minute about its refused connections; mu_ held.
  void noteRefused(uid_t uid, const std::string& why);

  ServiceTable& table_;
  const std::string path_;
  int listenFd_;
  base::Clock& clock_;
  std::mutex mu_;
  bool stopping_ = false;                      // guarded by mu_
  std::set<int> clients_;                      // open client descriptors; guarded by mu_
  std::map<uid_t, size_t> perUid_;             // unprivileged connections by uid; guarded by mu_
  size_t unprivileged_ = 0;                    // guarded by mu_
  std::map<uid_t, base::SteadyTime> noted_;    // last refusal logged, by uid; guarded by mu_
  struct Client {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Client> threads_;  // guarded by mu_; finished ones are joined at the next accept
  std::jthread acceptor_;
};

}  // namespace platform::services
