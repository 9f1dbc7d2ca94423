// A scriptable protector for tests: sealing is reversible framing tagged with
// the fake's account and computer, so a blob of another fake does not open,
// and every call can be made to fail.
//
//   dataprotect::FakeProtector p;
//   p.failProtect = base::Error::New("protect refused");
#pragma once

#include <atomic>
#include <mutex>

#include "internal/platform/dataprotect/dataprotect.h"

namespace platform::dataprotect {

class FakeProtector final : public Protector {
 public:
  explicit FakeProtector(std::string account = "user", std::string computer = "pc")
      : account_(std::move(account)), computer_(std::move(computer)) {}

  base::Result<std::string> Protect(std::string_view data, uint32_t flags) override;
  base::Result<std::string> Unprotect(std::string_view sealed, uint32_t flags) override;

  // Observation and scripting; set before use or under the test's own order.
  base::Error failProtect;    // returned by every Protect while set
  base::Error failUnprotect;  // returned by every Unprotect while set
  std::atomic<int> protects{0}, unprotects{0};
  std::atomic<uint32_t> lastFlags{0};

 private:
  const std::string account_, computer_;
};

}  // namespace platform::dataprotect
