// The shell and session calls whose effect on Windows is outside the
// program folder: Start-menu shortcuts (IShellLink), the environment-change
// broadcast (WM_SETTINGCHANGE "Environment"), delete-at-reboot
// (MoveFileEx with MOVEFILE_DELAY_UNTIL_REBOOT) and the secure attention
// sequence (SendSAS).
//
//   RETURN_IF_ERROR(platform::recorders::Default().CreateShortcut({.path = lnk, .target = exe}));
//
// On Linux each call is recorded where a test or `./run` can see it: a
// shortcut is a JSON file at its path, and the other calls are lines
// appended to files in "<WINDIR>/recorders" (environment.log,
// delete-at-reboot.txt, sas.log).
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace platform::recorders {

struct Shortcut {
  std::string path;  // the shortcut file, ".lnk"
  std::string target;
  std::string arguments;
  std::string description;
  std::string workingDir;
};

class Recorders {
 public:
  virtual ~Recorders() = default;
  // Writes (or replaces) the shortcut file.
  virtual base::Error CreateShortcut(const Shortcut& s) = 0;
  virtual base::Result<Shortcut> ReadShortcut(const std::string& path) = 0;
  // Tells every top-level window that the environment changed.
  virtual base::Error BroadcastEnvironmentChange() = 0;
  // Marks a file or an empty folder to be deleted at the next start.
  virtual base::Error DeleteAtReboot(const std::string& path) = 0;
  // Sends Ctrl+Alt+Del to the console session; `asUser` as SendSAS's flag.
  virtual base::Error SendSas(bool asUser) = 0;
};

Recorders& Default();

}  // namespace platform::recorders
