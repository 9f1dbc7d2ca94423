// An OsVersion whose build or failure the test sets.
#pragma once

#include <mutex>

#include "internal/platform/osversion/osversion.h"

namespace platform::osversion {

class FakeOsVersion : public OsVersion {
 public:
  base::Result<uint32_t> BuildNumber() const override {
    std::lock_guard l(mu_);
    if (err_) return err_;
    return build_;
  }
  void SetBuild(uint32_t build) {
    std::lock_guard l(mu_);
    build_ = build;
    err_ = {};
  }
  void Fail(base::Error err) {
    std::lock_guard l(mu_);
    err_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  uint32_t build_ = 19045;  // guarded by mu_
  base::Error err_;         // guarded by mu_
};

}  // namespace platform::osversion
