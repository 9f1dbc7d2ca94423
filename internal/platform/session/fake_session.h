// A Session whose id or failure the test sets.
#pragma once

#include <mutex>

#include "internal/platform/session/session.h"

namespace platform::session {

class FakeSession : public Session {
 public:
  base::Result<uint32_t> ProcessSessionId() const override;
  void SetId(uint32_t id);
  void Fail(base::Error err);

 private:
  mutable std::mutex mu_;
  uint32_t id_ = 1;    // guarded by mu_
  base::Error err_;    // guarded by mu_
};

}  // namespace platform::session
