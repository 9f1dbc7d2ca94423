// The errors with their Windows codes, and the request queue of a service
// run, shared by every backing.
#include <utility>

#include "internal/base/format.h"

#include "internal/platform/services/dispatcher.h"

namespace platform::services {

// Turns errors into numeric codes and back through one table, and passes change requests between
// threads through a bounded queue. CodeOf and ErrorOf both scan that table, so an error added
// there works in both directions. The queue's methods share one mutex and condition variable:
// TryPush, Wake and Close change the state and notify, and Wait sleeps until one of them has left
// something to report or the deadline passes.
const base::Error ErrAccessDenied = base::Error::New("Access is denied.");
const base::Error ErrInvalidParameter = base::Error::New("The parameter is incorrect.");
const base::Error ErrInvalidServiceControl = base::Error::New("The requested control is not valid for this service.");
const base::Error ErrServiceRequestTimeout =
    base::Error::New("The service did not respond to the start or control request in a timely fashion.");
const base::Error ErrServiceAlreadyRunning = base::Error::New("An instance of the service is already running.");
const base::Error ErrServiceDisabled = base::Error::New(
    "The service cannot be started, either because it is disabled or because it has no enabled devices associated "
    "with it.");
const base::Error ErrServiceDoesNotExist =
    base::Error::New("The specified service does not exist as an installed service.");
const base::Error ErrServiceCannotAcceptControl =
    base::Error::New("The service cannot accept control messages at this time.");
const base::Error ErrServiceNotActive = base::Error::New("The service has not been started.");
const base::Error ErrFailedServiceControllerConnect =
    base::Error::New("The service process could not connect to the service controller.");
const base::Error ErrProcessAborted = base::Error::New("The process terminated unexpectedly.");
const base::Error ErrServiceMarkedForDelete = base::Error::New("The specified service has been marked for deletion.");
const base::Error ErrServiceExists = base::Error::New("The specified service already exists.");
const base::Error ErrFileNotFound = base::Error::New("The system cannot find the file specified.");

namespace {

// Holds pointers to the sentinels, so ErrorOf hands back the very error that callers compare with.
const std::pair<uint32_t, const base::Error*> kCodes[] = {
    {2, &ErrFileNotFound},
    {5, &ErrAccessDenied},
    {87, &ErrInvalidParameter},
    {1052, &ErrInvalidServiceControl},
    {1053, &ErrServiceRequestTimeout},
    {1056, &ErrServiceAlreadyRunning},
    {1058, &ErrServiceDisabled},
    {1060, &ErrServiceDoesNotExist},
    {1061, &ErrServiceCannotAcceptControl},
    {1062, &ErrServiceNotActive},
    {1063, &ErrFailedServiceControllerConnect},
    {1067, &ErrProcessAborted},
    {1072, &ErrServiceMarkedForDelete},
    {1073, &ErrServiceExists},
};

}  // namespace

uint32_t CodeOf(const base::Error& err) {
  if (!err) return 0;
  for (const auto& [code, e] : kCodes) {
    if (base::Is(err, *e)) return code;
  }
  // An error without a row comes back as ErrInvalidParameter after a round trip, so its own text
  // is lost.
  return 87;
}

base::Error ErrorOf(uint32_t code) {
  if (code == 0) return {};
  for (const auto& [c, e] : kCodes) {
    if (c == code) return *e;
  }
  // An unlisted code such as 1066 keeps its number in the text but is none of the sentinels.
  return base::Errorf("service manager error %d", code);
}

Requests::Next Requests::Wait(base::SteadyTime deadline) {
  std::unique_lock lock(mu_);
  // The predicate is tested under the lock, so a push, wake or close made before this call isn't
  // missed.
  clock_.WaitUntil(cv_, lock, deadline, [&] { return !queue_.empty() || closed_ || woken_; });
  // Requests come before the flags: those queued before Close are still handed out, and a pending
  // wake stays set for a later Wait.
  if (!queue_.empty()) {
    Next n{Next::kRequest, queue_.front()};
    queue_.pop_front();
    return n;
  }
  if (closed_) return {Next::kClosed, {}};
  if (woken_) {
    // Cleared once reported, so two Wakes before one Wait give a single kWoken. closed_ is never
    // reset here, so kClosed repeats.
    woken_ = false;
    return {Next::kWoken, {}};
  }
  return {Next::kTimedOut, {}};
}

void Requests::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

bool Requests::TryPush(const ChangeRequest& r) {
  std::lock_guard lock(mu_);
  // False means closed or full alike; the caller can't tell which from the result.
  if (closed_ || queue_.size() >= kCapacity) return false;
  // The codes any local user may send never take the last places: a flood
  // of them can't keep a STOP or SHUTDOWN from root out.
  bool anyone = r.control >= kFirstUserControl && r.control <= kLastUserControl;
  if (anyone && queue_.size() >= kCapacity - kKeptForManager) return false;
  queue_.push_back(r);
  cv_.notify_all();
  return true;
}

void Requests::Close() {
  std::lock_guard lock(mu_);
  // Leaves the queue in place for Wait to drain, while TryPush refuses from here on.
  closed_ = true;
  cv_.notify_all();
}

}  // namespace platform::services
