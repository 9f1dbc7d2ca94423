// Run-key entries in memory, with scripted failures.
#pragma once

#include <map>
#include <mutex>

#include "internal/platform/autostart/autostart.h"

namespace platform::autostart {

class FakeRunKey : public RunKey {
 public:
  base::Result<std::string> Get(const std::string& name) override {
    std::lock_guard l(mu_);
    if (fail_) return fail_;
    auto it = values_.find(name);
    if (it == values_.end()) return ErrNotFound;
    return it->second;
  }
  base::Error Set(const std::string& name, const std::string& commandLine) override {
    std::lock_guard l(mu_);
    if (fail_) return fail_;
    values_[name] = commandLine;
    return {};
  }
  base::Error Delete(const std::string& name) override {
    std::lock_guard l(mu_);
    if (fail_) return fail_;
    return values_.erase(name) ? base::Error() : ErrNotFound;
  }
  // Every later call fails with `err` (an empty error clears it).
  void Fail(base::Error err) {
    std::lock_guard l(mu_);
    fail_ = std::move(err);
  }
  std::map<std::string, std::string> values() const {
    std::lock_guard l(mu_);
    return values_;
  }

 private:
  mutable std::mutex mu_;
  base::Error fail_;                            // guarded by mu_
  std::map<std::string, std::string> values_;  // guarded by mu_
};

}  // namespace platform::autostart
