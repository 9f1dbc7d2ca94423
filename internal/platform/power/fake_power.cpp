/*
 * Keeps requests and callbacks in maps under one mutex, so a test can script failures, look at
 * what is held and send notices by hand. Requests and registrations draw from one counter, so a
 * handle of one kind never matches an entry of the other.
 */
#include "internal/platform/power/fake_power.h"

namespace platform::power {

base::Result<RequestHandle> FakePower::CreateRequest(const std::string& reason) {
  std::lock_guard l(mu_);
  if (createErr_) return createErr_;
  RequestHandle h = next_++;
  requests_[h] = {reason, false};
  return h;
}

base::Error FakePower::SetRequest(RequestHandle h) {
  std::lock_guard l(mu_);
  // The scripted failure comes before the lookup, so it wins even for an unknown handle. The
  // request stays as it was: one never set still counts in open() but not in held().
  if (setErr_) return setErr_;
  auto it = requests_.find(h);
  if (it == requests_.end()) return base::Error::New("The handle is invalid.");
  it->second.set = true;
  return {};
}

void FakePower::CloseRequest(RequestHandle h) {
  std::lock_guard l(mu_);
  requests_.erase(h);
}

base::Result<NoticeHandle> FakePower::RegisterSuspendResume(NoticeCallback callback) {
  std::lock_guard l(mu_);
  if (registerErr_) return registerErr_;
  NoticeHandle h = next_++;
  callbacks_[h] = std::move(callback);
  return h;
}

void FakePower::UnregisterSuspendResume(NoticeHandle h) {
  std::lock_guard l(mu_);
  callbacks_.erase(h);
}

void FakePower::FailCreate(base::Error err) {
  std::lock_guard l(mu_);
  createErr_ = std::move(err);
}

void FakePower::FailSet(base::Error err) {
  std::lock_guard l(mu_);
  setErr_ = std::move(err);
}

void FakePower::FailRegister(base::Error err) {
  std::lock_guard l(mu_);
  registerErr_ = std::move(err);
}

std::vector<std::string> FakePower::held() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  // The map is sorted by handle and handles only grow, so the order is that of creation, not of
  // setting.
  for (const auto& [h, r] : requests_)
    if (r.set) out.push_back(r.reason);
  return out;
}

size_t FakePower::open() const {
  std::lock_guard l(mu_);
  return requests_.size();
}

size_t FakePower::registrations() const {
  std::lock_guard l(mu_);
  return callbacks_.size();
}

std::vector<uint32_t> FakePower::InjectEvent(uint32_t event) {
  // The callbacks are copied out and run without mu_, so one may call back into this object
  // without a deadlock. Results come in registration order.
  std::vector<NoticeCallback> cbs;
  {
    std::lock_guard l(mu_);
    for (const auto& [h, cb] : callbacks_) cbs.push_back(cb);
  }
  std::vector<uint32_t> out;
  for (auto& cb : cbs) out.push_back(cb(event));
  return out;
}

}  // namespace platform::power
