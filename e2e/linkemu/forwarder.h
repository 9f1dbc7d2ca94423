// A UDP forwarder on loopback that puts an emulated link between its
// clients and one target (coturn's port in the tests): each client address
// gets its own socket towards the target, so replies find their way back.
// Both directions pass through a Link of their own.
//
//   ASSIGN_OR_RETURN(auto fwd, linkemu::Forwarder::Start({.target = {"127.0.0.1", 3478}}));
//   // give clients 127.0.0.1:fwd->Port() instead of the target
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "e2e/linkemu/link.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace linkemu {

struct ForwarderOptions {
  uint16_t listenPort = 0;  // on 127.0.0.1; 0 picks a free one
  sockaddr_in target{};
  LinkOptions up;    // client to target
  LinkOptions down;  // target to client
  size_t maxClients = 64;

  base::Error Check() const;
};

struct ForwarderCounters {
  LinkCounters up, down;
  uint64_t clients = 0, refusedClients = 0;
};

class Forwarder {
 public:
  // Binds, then forwards on a thread of its own until destroyed. `clock`
  // must outlive the forwarder; the links run on its time.
  static base::Result<std::unique_ptr<Forwarder>> Start(const ForwarderOptions& options,
                                                        base::Clock& clock = base::RealClock());
  ~Forwarder();
  uint16_t Port() const { return port_; }
  ForwarderCounters Counters() const;

 private:
  struct Client {
    sockaddr_in addr{};
    int fd = -1;  // connected to the target
    std::unique_ptr<Link> up, down;
  };
  Forwarder(const ForwarderOptions& options, base::Clock& clock) : opt_(options), clock_(clock) {}
  void loop(std::stop_token stop);
  void receive(base::SteadyTime now);
  Client* clientFor(const sockaddr_in& from);

  ForwarderOptions opt_;
  base::Clock& clock_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends poll when stopping
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<uint64_t, Client> clients_;  // guarded by mu_; by address and port
  uint64_t refused_ = 0;                // guarded by mu_
  std::jthread thread_;
};

// "127.0.0.1:3478" as an address; only numeric IPv4.
base::Result<sockaddr_in> ParseAddress(const std::string& text);

}  // namespace linkemu
