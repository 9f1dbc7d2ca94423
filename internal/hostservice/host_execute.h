// The host service's service-control contract: reports its statuses,
// holds the data folders (retrying every minute), then keeps the console
// host and answers the control codes.
//
//   HostHandler handler(host, {.clock = &clock, .holdFolders = hold, ...});
//   platform::services::RunDispatcher(env.dir + "-host", handler);
//
// Codes: STOP and SHUTDOWN stop; INTERROGATE reports again; SESSIONCHANGE
// may replace the console host; 128 asks for the secure attention sequence
// on a task of its own (any local user may send it, and it waits on the
// broker), 128s that come meanwhile making one more run; 129 offers an
// update check. Every other code is ignored. The control thread itself
// never waits on anything slow, so STOP is always answered at once.
#pragma once

#include <functional>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/hostservice/host_service.h"
#include "internal/platform/services/dispatcher.h"

namespace hostservice {

inline constexpr std::chrono::seconds kFolderRetry{60};
inline constexpr uint32_t kHostAcceptedControls = platform::services::kAcceptStop |
                                                 platform::services::kAcceptShutdown |
                                                 platform::services::kAcceptSessionChange;

struct HostHandlerOptions {
  base::Clock* clock = nullptr;
  // One attempt to hold the data folders; what it holds is kept for the
  // life of the process.
  std::function<base::Error()> holdFolders;
  // Given the first failure of holdFolders only.
  std::function<void(const base::Error&)> reportProblem;
  // Once the folders are held, before the first console host starts (the
  // log moves to the system folder, the updater starts).
  std::function<void()> foldersHeld;
  // Code 129; empty while no updater runs.
  std::function<void()> checkForUpdates;
  std::function<void(std::string_view)> log;
  // setenv; tests replace it.
  std::function<base::Error(const char*, const char*)> setEnv;
};

class HostHandler final : public platform::services::Handler {
 public:
  HostHandler(HostService& host, HostHandlerOptions options) : host_(host), o_(std::move(options)) {}
  platform::services::ExitCode Execute(const std::vector<std::string>& args, platform::services::Requests& requests,
                                       platform::services::StatusSink& status) override;

 private:
  void log(std::string_view line) {
    if (o_.log) o_.log(line);
  }
  HostService& host_;
  const HostHandlerOptions o_;
};

}  // namespace hostservice
