// Known folders, the Windows folder and protected folder creation.
//
//   platform::folders::Folders& f = platform::folders::Default();
//   std::string data = f.Variable("LOCALAPPDATA");
//   ASSIGN_OR_RETURN(std::string win, f.WindowsDir());
//   RETURN_IF_ERROR(f.CreateFolderWithSddl(path, "O:BAD:P(A;OICI;FA;;;SY)"));
//
// Tests that need failures use FakeFolders (fake_folders.h).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace platform::folders {

class Folders {
 public:
  virtual ~Folders() = default;
  // The known-folder variable `name` ("LOCALAPPDATA", "USERPROFILE",
  // "ProgramData", "ProgramFiles") as the process sees it; "" when unset.
  virtual std::string Variable(std::string_view name) const = 0;
  // The system's Windows folder.
  virtual base::Result<std::string> WindowsDir() const = 0;
  // Creates the folder `path` (its parent must exist) protected by the
  // security descriptor `sddl`. Fails when anything exists at `path`.
  virtual base::Error CreateFolderWithSddl(const std::string& path, std::string_view sddl) = 0;
  // The user's Downloads folder; never fails. On Linux: $XDG_DOWNLOAD_DIR
  // when absolute, else XDG_DOWNLOAD_DIR of user-dirs.dirs in the XDG
  // configuration folder, else the home folder's "Downloads", else the
  // relative "Downloads".
  virtual std::string Downloads() const = 0;
};

// The process's folders; lives for the whole program.
Folders& Default();

}  // namespace platform::folders
