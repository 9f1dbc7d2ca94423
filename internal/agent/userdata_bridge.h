// The broker's end of the owner bridge: one OwnerDataBridge per broker
// process dials the owner helper when needed and keeps one client; it makes
// the file and console transports the remote session uses in the machine-
// wide install, and gives the console switches the agent core's model uses.
//
//   auto bridge = std::make_shared<agent::OwnerDataBridge>(env);
//   sessionOptions.files = bridge->FileTransportFactory();
//   sessionOptions.terminals = bridge->TerminalTransportFactory();
//   bool allowed = bridge->TerminalAllowed();
//
// A helper that went away is dialled again on the next use, with the
// endpoint and token it published anew; each transport announces itself on
// every client it meets for the first time.
#pragma once

#include <memory>
#include <mutex>

#include "internal/env/env.h"
#include "internal/agent/userdata_client.h"
#include "internal/terminal/terminal.h"
#include "internal/transfer/transfer.h"

namespace agent {

// Authentication within this of a dial made for a caller on the agent's
// loop: the helper answers at once, and a peer that does not must not stall
// the loop for long.
inline constexpr std::chrono::seconds kLoopAuthTimeout{1};

inline constexpr const char* kHelperUnavailable =
    "The signed-in user helper is unavailable. Open the Tavilo icon on this PC and try again.";

class OwnerDataBridge : public std::enable_shared_from_this<OwnerDataBridge> {
 public:
  explicit OwnerDataBridge(env::Environment e, ClientOptions options = {});

  // The current client, dialling when there is none or it closed.
  base::Result<std::shared_ptr<OwnerDataClient>> get();

  bool TerminalAllowed();
  bool SetTerminalAllowed(bool on);
  void StopTerminals();
  transfer::FileTransportFactory FileTransportFactory();
  terminal::TerminalTransportFactory TerminalTransportFactory();

 private:
  env::Environment env_;
  ClientOptions options_;
  std::mutex mu_;
  std::shared_ptr<OwnerDataClient> client_;  // guarded by mu_
};

}  // namespace agent
