// The persisted settings of one configuration folder. The model holds them
// in memory as the truth and writes the whole record on every change.
#pragma once

#include <string>

namespace agent {

struct Settings {
  std::string DeviceName;
  std::string DeviceID;
  std::string AccountEmail;
  bool Paused = false;  // "remoteAccessPaused" on disk
  bool KeepReachable = false;
  bool AllowTerminal = false;
  bool operator==(const Settings&) const = default;
};

}  // namespace agent
