// A scripted verifier: each path gets a result, or fails once with the
// revocation check on, as an unreachable revocation server does.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/authenticode/authenticode.h"

namespace platform::authenticode {

class FakeVerifier final : public Verifier {
 public:
  void Set(const std::string& path, base::Result<SignatureInfo> result) {
    std::lock_guard lock(mu_);
    results_.insert_or_assign(path, std::move(result));
  }
  // Checks of `path` with revocation fail with `err` (one of the revocation
  // errors) until asked without it.
  void FailRevocation(const std::string& path, base::Error err) {
    std::lock_guard lock(mu_);
    revocation_.insert_or_assign(path, std::move(err));
  }
  // Every call, "path" or "path (no revocation)".
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Result<SignatureInfo> Verify(const std::string& path, bool checkRevocation) override {
    std::lock_guard lock(mu_);
    calls_.push_back(checkRevocation ? path : path + " (no revocation)");
    if (auto it = revocation_.find(path); checkRevocation && it != revocation_.end()) {
      return base::Error::WithCause("it has no valid signature: " + it->second.Text(), it->second);
    }
    if (auto it = results_.find(path); it != results_.end()) return it->second;
    return ErrNoSignature;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, base::Result<SignatureInfo>> results_;  // guarded by mu_
  std::map<std::string, base::Error> revocation_;               // guarded by mu_
  std::vector<std::string> calls_;                              // guarded by mu_
};

}  // namespace platform::authenticode
