// A loopback TCP listener that carries each accepted connection to a TURN
// server over TLS. libnice speaks TURN over plain TCP only, so for a turns:
// server it is given this listener as a TURN-over-TCP relay.
//
//   ASSIGN_OR_RETURN(auto fwd, rtc::TlsForwarder::Start({"turn.example.com", "192.0.2.7", 5349, ""}));
//   nice_agent_set_relay_info(agent, s, 1, "127.0.0.1", fwd->Port(), user, pass, NICE_RELAY_TYPE_TURN_TCP);
//
// The server's certificate is checked against the system's trust store (or
// `caFile`) and the URL's host name, which is also sent as SNI. Each
// connection has a thread of its own; destruction closes and joins them all.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"

typedef struct ssl_st SSL;

namespace rtc {

struct TlsForwarderOptions {
  std::string host;       // name checked in the certificate and sent as SNI
  std::string address;    // resolved numeric address of the server
  uint16_t port = 5349;
  std::string caFile;     // PEM trust anchors; empty: the system store
};

class TlsForwarder {
 public:
  static base::Result<std::unique_ptr<TlsForwarder>> Start(TlsForwarderOptions options);
  ~TlsForwarder();
  uint16_t Port() const { return port_; }

 private:
  explicit TlsForwarder(TlsForwarderOptions options) : options_(std::move(options)) {}
  void acceptLoop(std::stop_token stop);
  void serve(int plain, std::stop_token stop);
  // Waits until the TLS socket can take the step OpenSSL asked for with
  // `sslError` (want read or write); false on time-out, error or destruction.
  bool waitTls(int fd, int sslError, int timeoutMs);
  bool writeTls(SSL* ssl, int fd, const uint8_t* data, int len);

  const TlsForwarderOptions options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: wakes every poll at shutdown
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::jthread> connections_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace rtc
