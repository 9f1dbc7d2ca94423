// The console-host launcher on Linux: the program runs as a child of the
// host service (already the machine's privileged account), with the
// service's environment; the session id picks nothing here, as the
// machine root has one console session.
#pragma once

#include "internal/hostservice/console_launcher.h"

namespace hostservice {

class LinuxLauncher final : public Launcher {
 public:
  base::Result<std::shared_ptr<ConsoleProcess>> Start(uint32_t session, const std::string& program,
                                                      const std::string& commandLine) override;
};

}  // namespace hostservice
