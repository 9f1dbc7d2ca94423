// The `console-host` command: started by the host service in the console
// session with the token file, the endpoint file and the stop event's name;
// serves the console-host protocol on a loopback port, published in the
// endpoint file, until the stop event is set.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/env/env.h"

namespace hostservice {

// The longest token file read (the token is 44 characters).
inline constexpr size_t kMaxTokenBytes = 4096;

base::Error runConsoleHost(const std::vector<std::string>& args, const env::Environment& e);

}  // namespace hostservice
