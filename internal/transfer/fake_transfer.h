// A recording file transport for tests.
//
//   auto files = std::make_unique<transfer::FakeFileTransport>();
//   auto log = files->log;   // read after the session dropped the transport
#pragma once

#include <mutex>
#include <vector>

#include "internal/transfer/transfer.h"

namespace transfer {

class FakeFileTransport : public FileTransport, public ProtocolVersioned {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;  // "close", "handle <json>", "binary <n>", "binary-enabled 1", ...
  };
  explicit FakeFileTransport(std::shared_ptr<Log> log = std::make_shared<Log>()) : log(std::move(log)) {}
  void Close() override { add("close"); }
  void Handle(const base::Json& m) override { add("handle " + base::DumpCompact(m)); }
  void HandleBinary(std::string_view f) override { add("binary " + std::to_string(f.size())); }
  void SetBinaryEnabled(bool on) override { add(on ? "binary-enabled 1" : "binary-enabled 0"); }
  void SetRestricted(bool on) override { add(on ? "restricted 1" : "restricted 0"); }
  void SetProtocolVersion(int64_t v) override { add("protocol " + std::to_string(v)); }
  std::vector<std::string> Calls() {
    std::lock_guard l(log->mu);
    return log->calls;
  }
  std::shared_ptr<Log> log;

 private:
  void add(std::string c) {
    std::lock_guard l(log->mu);
    log->calls.push_back(std::move(c));
  }
};

}  // namespace transfer
