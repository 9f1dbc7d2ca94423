// What the agent core and the remote session use of the console table: the
// table with its terminal-allowed switch (consoles outlive sessions) and one
// session's attachment to it, the session's TerminalTransport.
//
//   std::shared_ptr<terminal::Manager> consoles = ...;   // the model owns it
//   consoles->SetAllowed(settings.AllowTerminal);
//   auto conn = consoles->Connect({sessionID, send, signal, busy});
//   conn->State();            // when the terminal channel opens
//   conn->Handle(message);    // each terminal-channel message
//   conn->Detach();           // channel closed or session stopped
//
// FakeManager and FakeTerminalTransport (fake_terminal.h) stand in for tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/json.h"

namespace terminal {

// One session's terminal transport; operations in this order: Detach,
// Handle, State. None gives a result; all are called on the agent loop.
class TerminalTransport {
 public:
  virtual ~TerminalTransport() = default;
  // The consoles keep running for a later session; this connection gets
  // nothing more.
  virtual void Detach() = 0;
  virtual void Handle(const base::Json& message) = 0;
  // Sends {"type":"terminal.state","allowed":…,"shells":[{id,cols,rows}…]},
  // shells sorted by id.
  virtual void State() = 0;
};

// Sends one JSON message; false when it was not sent (the message is lost).
using SendFunc = std::function<bool(const base::Json&)>;
// Hands a message for the agent server to the session (audit records).
using SignalFunc = std::function<void(const base::Json&)>;
// Posts a closure to the agent loop.
using PostFunc = std::function<void(std::function<void()>)>;

// What the session fills in a Connection.
struct ConnectionOptions {
  std::string sessionID;
  SendFunc send;                // drops while the channel holds 4 MiB or more
  SignalFunc signal;            // may be empty
  std::function<bool()> busy;   // true while the channel holds 1 MiB or more; may be empty
};

// (send JSON, terminal signal, post, session identifier) → transport.
using TerminalTransportFactory =
    std::function<std::unique_ptr<TerminalTransport>(SendFunc, SignalFunc, PostFunc, std::string sessionID)>;

// The console table, locked by itself; safe from any thread.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual bool Allowed() = 0;
  // Stores the switch; false then closes every console (StopAll).
  virtual void SetAllowed(bool on) = 0;
  // Takes every console out of the table, then closes each: its process
  // ends and its attached browser is told that it closed.
  virtual void StopAll() = 0;
  // SetAllowed(false).
  virtual void Close() = 0;
  // A new Connection of one session to this table.
  virtual std::unique_ptr<TerminalTransport> Connect(ConnectionOptions options) = 0;
};

}  // namespace terminal
