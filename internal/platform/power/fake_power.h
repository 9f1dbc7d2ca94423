// A Power that records held requests, fails when told to and delivers the
// notices a test injects.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "internal/platform/power/power.h"

namespace platform::power {

class FakePower : public Power {
 public:
  base::Result<RequestHandle> CreateRequest(const std::string& reason) override;
  base::Error SetRequest(RequestHandle h) override;
  void CloseRequest(RequestHandle h) override;
  base::Result<NoticeHandle> RegisterSuspendResume(NoticeCallback callback) override;
  void UnregisterSuspendResume(NoticeHandle h) override;

  // Scripted failures; an empty error clears them.
  void FailCreate(base::Error err);
  void FailSet(base::Error err);
  void FailRegister(base::Error err);

  // The reasons of the requests that are set and not closed, oldest first.
  std::vector<std::string> held() const;
  // Requests created and not closed, set or not.
  size_t open() const;
  size_t registrations() const;
  // Calls every registered callback with `event` on the calling thread and
  // returns their results.
  std::vector<uint32_t> InjectEvent(uint32_t event);

 private:
  struct Request {
    std::string reason;
    bool set = false;
  };
  mutable std::mutex mu_;
  base::Error createErr_, setErr_, registerErr_;        // guarded by mu_
  std::map<RequestHandle, Request> requests_;           // guarded by mu_
  std::map<NoticeHandle, NoticeCallback> callbacks_;    // guarded by mu_
  uint64_t next_ = 1;                                   // guarded by mu_
};

}  // namespace platform::power
