// A scriptable owner bridge: `reachable` false makes every call fail the way
// an absent helper does.
#pragma once

#include <atomic>
#include <mutex>

#include "internal/agent/userdata_bridge.h"
#include "internal/terminal/fake_terminal.h"
#include "internal/transfer/fake_transfer.h"

namespace agent {

// The factories capture `this`, so the bridge must outlive every factory taken from it.
class FakeOwnerBridge : public OwnerDataBridge {
 public:
  std::atomic<bool> reachable{true};
  std::atomic<bool> helperSwitch{false};
  // The transport counters rise when a returned factory is invoked, not when it is fetched;
  // `stops` rises only while `reachable` is true.
  std::atomic<int> stops{0}, fileTransports{0}, terminalTransports{0};

  bool TerminalAllowed() override { return reachable && helperSwitch; }
  // Returns the resulting switch state, not success: switching off gives false, just as an
  // unreachable helper does. When unreachable, `helperSwitch` keeps its old value.
  bool SetTerminalAllowed(bool on) override {
    if (!reachable) return false;
    helperSwitch = on;
    return on;
  }
  void StopTerminals() override {
    if (reachable) stops++;
  }
  transfer::FileTransportFactory FileTransportFactory() override {
    return [this](transfer::SendJSONFunc, transfer::SendBinaryFunc, transfer::PostFunc) {
      fileTransports++;
      return std::make_unique<transfer::FakeFileTransport>();
    };
  }
  terminal::TerminalTransportFactory TerminalTransportFactory() override {
    return [this](terminal::SendFunc, terminal::SignalFunc, terminal::PostFunc, std::string) {
      terminalTransports++;
      return std::make_unique<terminal::FakeTerminalTransport>();
    };
  }
};

}  // namespace agent
