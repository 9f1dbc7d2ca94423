// A Session whose id, lock state, desktop or failures the test sets.
#pragma once

#include <mutex>

#include "internal/platform/session/session.h"

namespace platform::session {

class FakeSession : public Session {
 public:
  base::Result<uint32_t> ProcessSessionId() const override;
  bool Locked() override;
  base::Result<DesktopSession> SignedInDesktop() override;

  void SetId(uint32_t id);
  void Fail(base::Error err);
  void SetLocked(bool locked);
  // The desktop SignedInDesktop gives; without one it fails with `why`.
  void SetDesktop(DesktopSession desktop);
  void NoDesktop(base::Error why);

 private:
  mutable std::mutex mu_;
  uint32_t id_ = 1;    // guarded by mu_
  base::Error err_;    // guarded by mu_
  bool locked_ = false;  // guarded by mu_
  base::Result<DesktopSession> desktop_ = base::Error::New("nobody is signed in to a desktop");  // guarded by mu_
};

}  // namespace platform::session
