// Identities set by the test.
#pragma once

#include <set>

#include "internal/platform/identities/identities.h"

namespace platform::identities {

class FakeIdentities final : public Identities {
 public:
  std::string user = "S-1-5-21-0-0-0-1000";
  bool elevated = false;
  std::set<std::string> administrators;
  base::Error failure;  // returned by every query when set

  std::string UserSid() override { return user; }
  base::Result<bool> Elevated() override {
    if (failure) return failure;
    return elevated;
  }
  base::Result<bool> IsAdministrator(const std::string& sid) override {
    if (failure) return failure;
    return administrators.count(sid) > 0;
  }
};

}  // namespace platform::identities
