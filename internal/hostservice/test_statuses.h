// Tests: the statuses a handler's Execute reports, waited for by count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/platform/services/dispatcher.h"

namespace hostservice {

class Statuses final : public platform::services::StatusSink {
 public:
  void Report(const platform::services::Status& s) override {
    {
      std::lock_guard lock(mu_);
      list_.push_back(s);
    }
    // Notified after the lock is released, so a woken waiter doesn't block on it at once.
    cv_.notify_all();
  }
  std::vector<platform::services::Status> list() {
    std::lock_guard lock(mu_);
    // Copied under the lock, so the caller can look through it while reports still arrive.
    return list_;
  }
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu_);
    // A count reached before the call returns at once; ten seconds without it gives false.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return list_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::services::Status> list_;
};

}  // namespace hostservice
