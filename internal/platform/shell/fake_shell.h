// A Shell that records what it was asked to open and fails when told to.
#pragma once

#include <mutex>
#include <vector>

#include "internal/platform/shell/shell.h"

namespace platform::shell {

class FakeShell : public Shell {
 public:
  base::Error Open(const std::string& target) override {
    std::lock_guard l(mu_);
    if (err_) return err_;
    opened_.push_back(target);
    return {};
  }
  void Fail(base::Error err) {
    std::lock_guard l(mu_);
    err_ = std::move(err);
  }
  std::vector<std::string> opened() const {
    std::lock_guard l(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  base::Error err_;                  // guarded by mu_
  std::vector<std::string> opened_;  // guarded by mu_
};

}  // namespace platform::shell
