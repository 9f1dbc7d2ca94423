// The `service-host` and `service-broker` commands: the process that the
// service manager started for <dir>-host or <dir>-broker runs that service
// until it has stopped.
//
//   if (auto err = hostservice::runWindowsService("broker", env)) fail("Broker service: %v", err);
//
// Outside the manager the dispatcher's error comes back at once.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/env/env.h"

namespace hostservice {

// The one error event the host service writes when it can't hold the data
// folders: the display name twice, then the error.
inline constexpr const char* kFoldersProblem =
    "%s doesn't start its console host, keep a log or update until Tavilo's folders in ProgramData are secure. "
    "It tries again every minute, and installing %s again repairs them: %w";

// "unknown service role %q" for a role other than "host" or "broker".
base::Error runWindowsService(const std::string& role, const env::Environment& e);

// Writes the error's text as one error event of the source <dir>-host.
void reportProblem(const base::Error& err, const env::Environment& e);

}  // namespace hostservice
