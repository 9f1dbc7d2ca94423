/*
 * Keeps a session's id, lock state and desktop in memory behind one mutex, so that a test can
 * change an answer on one thread while the code under test asks for it on another.
 */
#include "internal/platform/session/fake_session.h"

namespace platform::session {

base::Result<uint32_t> FakeSession::ProcessSessionId() const {
  std::lock_guard l(mu_);
  if (err_) return err_;
  return id_;
}

bool FakeSession::Locked() {
  std::lock_guard l(mu_);
  return locked_;
}

base::Result<DesktopSession> FakeSession::SignedInDesktop() {
  std::lock_guard l(mu_);
  return desktop_;
}

void FakeSession::SetId(uint32_t id) {
  std::lock_guard l(mu_);
  id_ = id;
  // Also ends an earlier Fail: while err_ is set, ProcessSessionId returns it and ignores id_.
  err_ = {};
}

void FakeSession::Fail(base::Error err) {
  std::lock_guard l(mu_);
  err_ = std::move(err);
}

void FakeSession::SetLocked(bool locked) {
  std::lock_guard l(mu_);
  locked_ = locked;
}

void FakeSession::SetDesktop(DesktopSession desktop) {
  std::lock_guard l(mu_);
  desktop_ = std::move(desktop);
}

void FakeSession::NoDesktop(base::Error why) {
  std::lock_guard l(mu_);
  desktop_ = std::move(why);
}

}  // namespace platform::session
