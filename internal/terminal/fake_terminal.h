// Recording stand-ins for the console table and a terminal transport.
//
//   auto consoles = std::make_shared<terminal::FakeManager>();
//   consoles->openConsoles = 2;
//   consoles->SetAllowed(false);        // closes both: consoles->stopped == 1
#pragma once

#include <mutex>
#include <vector>

#include "internal/terminal/terminal.h"

namespace terminal {

class FakeTerminalTransport : public TerminalTransport {
 public:
  struct Log {
    std::mutex mu;
    std::vector<base::Json> handled;  // guarded by mu
    int states = 0, detaches = 0;     // guarded by mu
  };
  explicit FakeTerminalTransport(std::shared_ptr<Log> log = std::make_shared<Log>()) : log(std::move(log)) {}
  void Detach() override;
  void Handle(const base::Json& message) override;
  void State() override;
  std::shared_ptr<Log> log;  // outlives the transport, for the test to read
};

class FakeManager : public Manager {
 public:
  bool Allowed() override;
  void SetAllowed(bool on) override;
  void StopAll() override;
  void Close() override { SetAllowed(false); }
  std::unique_ptr<TerminalTransport> Connect(ConnectionOptions options) override;

  std::mutex mu;
  bool allowed = false;               // guarded by mu
  int openConsoles = 0;               // guarded by mu; StopAll sets it to 0
  int stopped = 0;                    // StopAll calls; guarded by mu
  std::vector<bool> switches;         // every SetAllowed value; guarded by mu
  std::vector<ConnectionOptions> connections;  // guarded by mu
  std::vector<std::shared_ptr<FakeTerminalTransport::Log>> logs;  // one per Connect
};

}  // namespace terminal
