// The broker service's side of the owner bridge, as the model sees it: the
// console switch kept by the owner helper in the installed owner's session,
// and the transports that carry a session's files and consoles there.
//
//   agent::OwnerDataBridge& bridge = ...;
//   options.terminalAllowed = [&] { return bridge.TerminalAllowed(); };
//   options.newFileTransport = bridge.FileTransportFactory();   // handed on untouched
//
// Each call waits at most 1 s for the helper's result. FakeOwnerBridge
// (fake_userdata_bridge.h) scripts the helper for tests.
#pragma once

#include "internal/terminal/terminal.h"
#include "internal/transfer/transfer.h"

namespace agent {

class OwnerDataBridge {
 public:
  virtual ~OwnerDataBridge() = default;
  // The helper's switch; false when the helper can't be reached or the call fails.
  virtual bool TerminalAllowed() = 0;
  // The switch as the helper reports it after storing `on`; false on any failure.
  virtual bool SetTerminalAllowed(bool on) = 0;
  // Closes the helper's consoles; nothing happens when it can't be reached.
  virtual void StopTerminals() = 0;
  // The model hands these to every session unchanged and never calls them.
  virtual transfer::FileTransportFactory FileTransportFactory() = 0;
  virtual terminal::TerminalTransportFactory TerminalTransportFactory() = 0;
};

}  // namespace agent
