#include "internal/platform/session/fake_session.h"

namespace platform::session {

base::Result<uint32_t> FakeSession::ProcessSessionId() const {
  std::lock_guard l(mu_);
  if (err_) return err_;
  return id_;
}

void FakeSession::SetId(uint32_t id) {
  std::lock_guard l(mu_);
  id_ = id;
  err_ = {};
}

void FakeSession::Fail(base::Error err) {
  std::lock_guard l(mu_);
  err_ = std::move(err);
}

}  // namespace platform::session
