// The owner's console switch, kept in the owner's own configuration folder:
// in the machine-wide install the helper can neither read nor replace the
// settings in the data folder, so it keeps the switch where it can.
//
//   bool on = agent::LoadConsoleSwitch(path);          // false when unreadable
//   RETURN_IF_ERROR(agent::SaveConsoleSwitch(path, true));
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/env/env.h"

namespace agent {

// <the user's own configuration folder>/owner-consoles.json, whatever the
// install: LOCALAPPDATA/<dir> even where ConfigDir is the data folder.
std::string consoleSwitchPath(const env::Environment& e);
// {"allowTerminal": bool}; false when missing, unreadable or malformed.
bool LoadConsoleSwitch(const std::string& path);
// Replaces the file atomically, creating its folder.
base::Error SaveConsoleSwitch(const std::string& path, bool on);

}  // namespace agent
