// Start at sign-in: the current user's start entry for the windowed build,
// named after the environment's display name, with the command line
// "\"<program>\" run". The machine-wide service always starts with the
// computer, so under TAVILO_SYSTEM=1 it reads on and can't be turned off.
//
//   if (auto err = agent::SetOpenAtLogin(true, env)) return err;
//   bool on = agent::OpenAtLogin(env);
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/env/env.h"

namespace platform::autostart {
class RunKey;
}

namespace agent {

inline constexpr const char* kServiceStartsWithPC =
    "Tavilo's Windows service starts with this PC; pause remote access instead";

// The windowed build beside the running program ("<dir>-app"), when it
// exists; otherwise the running program.
base::Result<std::string> AppExecutable(const env::Environment& e);
// The same from a given running program's path.
std::string appExecutableBeside(const std::string& running, const std::string& dir);

// Every failure reads as off. Null `key`: the user's own entries.
bool OpenAtLogin(const env::Environment& e, platform::autostart::RunKey* key = nullptr);
// Turning off an entry that does not exist succeeds.
base::Error SetOpenAtLogin(bool on, const env::Environment& e, platform::autostart::RunKey* key = nullptr);

}  // namespace agent
