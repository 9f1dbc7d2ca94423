// The console-host launcher on Linux: the program runs as a child of the
// host service (already the machine's privileged account), with the
// service's environment but the session's own desktop variables (its
// display, X authority, bus and runtime folder), so a host started after
// the console session changed shows on the new session's screen. A session
// whose processes name no display keeps the service's.
#pragma once

#include "internal/hostservice/console_launcher.h"
#include "internal/platform/wts/wts.h"

namespace hostservice {

class LinuxLauncher final : public Launcher {
 public:
  // Null: the machine's own sessions.
  explicit LinuxLauncher(platform::wts::Sessions* sessions = nullptr) : sessions_(sessions) {}
  base::Result<std::shared_ptr<ConsoleProcess>> Start(uint32_t session, const std::string& program,
                                                      const std::string& commandLine) override;

 private:
  platform::wts::Sessions* sessions_;
};

}  // namespace hostservice
