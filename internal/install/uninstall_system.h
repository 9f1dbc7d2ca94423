// Removal of the machine-wide install: `uninstall-system`. Without
// administrator rights the command runs itself again elevated (the
// elevation handshake) with "--system"; the elevated copy deletes the
// services, ends the program folder's processes and removes the shortcut,
// the Installed-apps entry, the Path entry, the data folder and the program
// folder, collecting failures after the services are gone. A file still in
// use moves to a holding folder and is deleted at the next restart.
//
//   install::Removal r{.machine = install::DefaultMachine(), .windowed = true, .takeOffAccount = ask};
//   if (auto err = install::uninstallSystem(args, e, r)) fail("Uninstall: %v", err);
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/elevate/elevate.h"
#include "internal/install/install_system.h"
#include "internal/platform/dialog/dialog.h"

namespace install {

inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct Removal {
  Machine machine;
  platform::dialog::Dialogs* dialogs = nullptr;  // null: the machine's own
  bool windowed = false;                         // the windowed build: boxes instead of lines
  // Asks the running agent (the broker) to take this computer off its
  // account; nothing is reported. Run by the person's process and again by
  // the elevated copy, whose requests the control socket takes whoever
  // started the removal.
  std::function<void()> takeOffAccount;
  elevate::Options elevation;
  // Removes a file or a folder tree; tests make entries "in use" here.
  std::function<base::Error(const std::string&)> removeTree;
};

base::Error uninstallSystem(std::vector<std::string> args, const env::Environment& e, const Removal& r);
base::Error removeSystem(const env::Environment& e, const Removal& r);
base::Error removeProgramFolder(const std::string& folder, const Removal& r);
base::Error removeFromMachinePath(const std::string& folder, const Machine& m);

}  // namespace install
