// The host service's console-host keeper: one console host in the active
// console session, replaced when the session changes, started again when
// it exits, ended when the service stops.
//
//   HostService host(env, {.clock = clock, .sessions = sessions, .launcher = launcher, ...});
//   host.FoldersHeld();                       // now restarts may happen
//   if (auto err = host.restart()) log("console host: %v", err);
//   host.SessionChanged();                    // on SESSIONCHANGE
//   host.Stop();                              // STOP or SHUTDOWN; never cleared
//
// Restarts run one at a time under a lock held for the whole restart, so a
// session change racing a monitor's restart still leaves one console host.
// A console host that ends soon after its start is started again after a
// back-off of 1 s doubling up to 60 s; one that ran long enough is started
// again after 1 s.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/env/env.h"
#include "internal/hostservice/console_launcher.h"
#include "internal/platform/events/events.h"
#include "internal/platform/wts/wts.h"

namespace hostservice {

inline constexpr std::chrono::milliseconds kStopWait{3000};
inline constexpr std::chrono::seconds kFirstRestartDelay{1};
inline constexpr std::chrono::seconds kMaxRestartDelay{60};
// A console host that ran at least this long resets the back-off.
inline constexpr std::chrono::seconds kSteadyRun{60};

// The path of `name` in the configuration folder's `service` subfolder.
std::string servicePath(const env::Environment& e, std::string_view name);

// setenv for this process, as an error value.
base::Error setEnvironment(const char* name, const char* value);

// "Global\" + dir + "-console-stop" + decimal nanoseconds since 1970.
std::string stopEventName(const env::Environment& e, base::WallTime now);

struct HostOptions {
  base::Clock* clock = nullptr;
  platform::wts::Sessions* sessions = nullptr;  // the active console session
  Launcher* launcher = nullptr;
  platform::events::Events* events = nullptr;
  // This program's executable path.
  std::string program;
  // Log lines of the service.
  std::function<void(std::string_view)> log;
  // Whether the broker has a remote session open now.
  std::function<bool()> remoteSessionOpen;
  // Sends the sequence under the machine policy (WithServicesAllowed).
  std::function<base::Error()> sendSas;
};

class HostService {
 public:
  HostService(env::Environment e, HostOptions options);
  // Stops the service and joins every monitor.
  ~HostService();
  HostService(const HostService&) = delete;
  HostService& operator=(const HostService&) = delete;

  // Starts a console host in the active console session, replacing the
  // running one.
  base::Error restart();
  // Ends the running console host (the service goes on).
  void stop();
  // STOP or SHUTDOWN: no restart happens any more, then stop.
  void Stop();
  // From now on session changes restart the console host.
  void FoldersHeld();
  // SESSIONCHANGE: replaces the console host unless it already runs in the
  // active console session. Logs a failure.
  void SessionChanged();
  // Control code 128.
  base::Error sendSecureAttention();

  // The recorded console host's pid; 0 when none.
  uint32_t pid();
  uint32_t session();

 private:
  base::Error restartLocked();  // restartMu_ held
  void monitor(std::shared_ptr<ConsoleProcess> process, uint32_t pid, base::SteadyTime started);
  void startMonitor(std::shared_ptr<ConsoleProcess> process, uint32_t pid);
  void reapMonitors();
  void stopLocked();
  void log(std::string_view line);

  const env::Environment e_;
  const HostOptions o_;

  // Held for a whole restart: restarts never overlap.
  std::mutex restartMu_;
  base::WallTime lastEventTime_{};  // guarded by restartMu_

  std::mutex mu_;
  std::condition_variable cv_;                 // stopped_ changes
  std::shared_ptr<ConsoleProcess> process_;    // guarded by mu_
  uint32_t pid_ = 0;                           // guarded by mu_
  uint32_t session_ = 0;                       // guarded by mu_
  bool stopped_ = false;                       // guarded by mu_
  bool foldersHeld_ = false;                   // guarded by mu_
  std::unique_ptr<platform::events::Event> stopEvent_;  // guarded by mu_
  std::string stopEventName_;                  // guarded by mu_
  uint64_t generation_ = 0;                    // guarded by mu_: console hosts recorded so far
  int quickExits_ = 0;                         // guarded by mu_: consecutive short runs

  struct Monitor {
    std::thread thread;
    bool done = false;  // guarded by monitorsMu_
  };
  std::mutex monitorsMu_;
  std::list<Monitor> monitors_;  // guarded by monitorsMu_
};

}  // namespace hostservice
