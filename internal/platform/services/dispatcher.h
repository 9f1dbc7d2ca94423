// The service side: a service process hands its handler to the dispatcher
// (StartServiceCtrlDispatcher with one entry), which calls Execute on a
// thread of its own with the start arguments, a stream of control requests
// and a status output, and reports STOPPED with Execute's exit code when it
// returns.
//
//   class Host : public platform::services::Handler {
//     ExitCode Execute(const std::vector<std::string>& args, Requests& r, StatusSink& s) override {
//       s.Report({.state = State::kRunning, .acceptedControls = kAcceptStop | kAcceptShutdown});
//       for (;;) {
//         auto next = r.Wait(base::SteadyTime::max());
//         if (next.kind == Requests::Next::kClosed) return {};
//         if (next.request.control == kControlStop) return {};
//       }
//     }
//   };
//   base::Error err = platform::services::RunDispatcher("tavilo-host", host);
//
// args[0] is the service name, the start arguments follow. Every code,
// INTERROGATE included, reaches Execute as a request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/platform/services/services.h"

namespace platform::services {

struct ChangeRequest {
  uint32_t control = 0;
  uint32_t eventType = 0;  // kControlSessionChange: the WTS_* event
  uint32_t sessionId = 0;  // kControlSessionChange: the session
  Status current;          // the status last reported
};

// The requests of one run of Execute: bounded, closed when the manager
// goes away. Wake lets another task of the service end a wait early.
class Requests {
 public:
  static constexpr size_t kCapacity = 64;
  // Places only STOP, SHUTDOWN, INTERROGATE and SESSIONCHANGE may take.
  static constexpr size_t kKeptForManager = 8;
  explicit Requests(base::Clock& clock = base::RealClock()) : clock_(clock) {}

  struct Next {
    enum Kind { kRequest, kClosed, kTimedOut, kWoken } kind;
    ChangeRequest request;
  };
  // The next request, waiting until `deadline` (on the clock), Wake or Close.
  // Requests still queued come before kClosed.
  Next Wait(base::SteadyTime deadline);
  void Wake();

  // The dispatcher's side. False when full or closed.
  bool TryPush(const ChangeRequest& r);
  void Close();

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  bool woken_ = false;               // guarded by mu_
};

class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // SetServiceStatus; processId is filled in by the manager.
  virtual void Report(const Status& status) = 0;
};

struct ExitCode {
  bool serviceSpecific = false;
  uint32_t code = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual ExitCode Execute(const std::vector<std::string>& args, Requests& requests, StatusSink& status) = 0;
};

// Runs `handler` as the service `name` until Execute returns. Outside the
// manager (a process it did not start): ErrFailedServiceControllerConnect.
base::Error RunDispatcher(std::string_view name, Handler& handler);

}  // namespace platform::services
