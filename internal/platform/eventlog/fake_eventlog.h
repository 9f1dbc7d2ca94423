// Keeps the reported events, and fails every report when told to.
#pragma once

#include <mutex>
#include <vector>

#include "internal/platform/eventlog/eventlog.h"

namespace platform::eventlog {

struct Event {
  std::string source;
  Type type;
  uint32_t eventId;
  std::string message;
};

class FakeEventLog final : public EventLog {
 public:
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  base::Error Report(std::string_view source, Type type, uint32_t eventId, std::string_view message) override {
    std::lock_guard lock(mu_);
    if (fail_) return fail_;
    events_.push_back({std::string(source), type, eventId, std::string(message.substr(0, kMaxMessageBytes))});
    return {};
  }

 private:
  mutable std::mutex mu_;
  base::Error fail_;            // guarded by mu_
  std::vector<Event> events_;   // guarded by mu_
};

}  // namespace platform::eventlog
