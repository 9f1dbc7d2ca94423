// A Token whose answer the test sets: elevated or not, or an error.
#pragma once

#include <mutex>

#include "internal/platform/token/token.h"

namespace platform::token {

class FakeToken : public Token {
 public:
  base::Result<bool> Elevated() const override {
    std::lock_guard l(mu_);
    if (error_) return error_;
    return elevated_;
  }
  void SetElevated(bool on) {
    std::lock_guard l(mu_);
    elevated_ = on;
  }
  void SetError(base::Error e) {
    std::lock_guard l(mu_);
    error_ = std::move(e);
  }

 private:
  mutable std::mutex mu_;
  bool elevated_ = false;  // guarded by mu_
  base::Error error_;      // guarded by mu_
};

}  // namespace platform::token
