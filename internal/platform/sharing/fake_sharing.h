// Opens held by "another process", for the failure paths of share modes.
//
//   FakeSharing sharing;
//   sharing.HoldOpen(data + "/service", {.deleteAccess = false, .shareDelete = false});
//   // an open of that folder with delete access now fails with ErrSharingViolation
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "internal/platform/sharing/sharing.h"

namespace platform::sharing {

class FakeSharing final : public Sharing {
 public:
  void HoldOpen(const std::string& path, Open open) {
    std::lock_guard lock(mu_);
    held_.insert({path, open});
  }
  void Release(const std::string& path) {
    std::lock_guard lock(mu_);
    held_.erase(path);
  }
  base::Error Check(const std::string& path, Open open) override {
    std::lock_guard lock(mu_);
    auto [first, last] = held_.equal_range(path);
    for (auto it = first; it != last; ++it) {
      if ((open.deleteAccess && !it->second.shareDelete) || (it->second.deleteAccess && !open.shareDelete)) {
        return ErrSharingViolation;
      }
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::multimap<std::string, Open> held_;  // guarded by mu_
};

}  // namespace platform::sharing
