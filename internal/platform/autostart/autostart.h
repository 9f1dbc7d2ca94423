// The current user's start-at-sign-in entries, shaped like the text values
// of HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run: a
// value name and its command line, e.g. "\"C:\\...\\tavilo-app.exe\" run".
//
//   auto& run = platform::autostart::Default();
//   RETURN_IF_ERROR(run.Set("Tavilo", "\"/opt/Tavilo/tavilo-app\" run"));
//   if (auto err = run.Delete("Tavilo"); err && !base::Is(err, platform::autostart::ErrNotFound)) return err;
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace platform::autostart {

// No value of that name (ERROR_FILE_NOT_FOUND).
extern const base::Error ErrNotFound;

class RunKey {
 public:
  virtual ~RunKey() = default;
  // The command line of the entry `name`; ErrNotFound when there is none.
  virtual base::Result<std::string> Get(const std::string& name) = 0;
  // Creates or replaces the entry.
  virtual base::Error Set(const std::string& name, const std::string& commandLine) = 0;
  // ErrNotFound when there is none.
  virtual base::Error Delete(const std::string& name) = 0;
};

// XDG autostart: one "<name>.desktop" file per entry in `folder`.
std::unique_ptr<RunKey> NewXdgRunKey(std::string folder);
// $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart, read at each call.
RunKey& Default();

}  // namespace platform::autostart
