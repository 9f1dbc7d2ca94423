/*
 * Undoes the machine-wide install in two roles picked by the arguments: the person's process
 * clears what belongs to the current user and asks for elevation, and the elevated copy does the
 * machine's part and reports back. A process that already has the rights plays both roles itself.
 * In the machine's part an error up to the end of the service deletion returns at once, with the
 * files still in place; after that, later steps run whatever failed. What is already missing
 * counts as removed, so a second run succeeds.
 */
#include "internal/install/uninstall_system.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/datafolders/data_folders.h"
#include "internal/fileswap/program_processes.h"
#include "internal/install/path_entries.h"

namespace install {

using platform::registry::Hive;
namespace dlg = platform::dialog;

namespace {

constexpr unsigned kIconError = 0x10;
constexpr unsigned kIconQuestion = 0x20;
constexpr unsigned kIconInformation = 0x40;

int message(const Removal& r, const env::Environment& e, const std::string& text, unsigned flags) {
  dlg::Dialogs& boxes = r.dialogs ? *r.dialogs : dlg::Default();
  return boxes.MessageBox(e.AppName, text, flags | dlg::kSetForeground);
}

// Best effort: a value that was never set is no failure, and one broadcast after both deletions
// covers them.
void clearEnvironment(Hive hive, const std::string& key, const Machine& m) {
  for (const char* name : {"TAVILO_LOCAL_SERVER_URL", "TAVILO_LOCAL_APP_URL"}) {
    (void)m.registry->DeleteValue(hive, key, name);
  }
  (void)m.recorders->BroadcastEnvironmentChange();
}

base::Error removeTreeOf(const Removal& r, const std::string& path) {
  return r.removeTree ? r.removeTree(path) : datafolders::removeTree(path);
}

// Works on the current user's hive, so it belongs in the process the person started: the elevated
// copy can run under another account, whose hive holds none of these values.
void perUserSteps(const env::Environment& e, const Removal& r) {
  if (r.takeOffAccount) r.takeOffAccount();
  (void)r.machine.registry->DeleteValue(Hive::kCurrentUser, kRunKey, e.AppName);
  if (e.Name == "local") clearEnvironment(Hive::kCurrentUser, "Environment", r.machine);
}

// The machine's data-protection key sealed nothing but our credential,
// which went with the data folder; a later install makes a new one.
base::Error removeMachineKey(const Machine& m) {
  auto windows = m.folders->WindowsDir();
  // Without the Windows folder no path can be built; the key is then skipped, not reported.
  if (!windows.ok()) return {};
  const std::string folder = base::JoinPath({*windows, "tavilo-dataprotect"});
  const std::string key = base::JoinPath({folder, "machine.key"});
  // The key goes first, since rmdir takes only an empty folder.
  if (unlink(key.c_str()) != 0 && errno != ENOENT) return base::Errorf("remove %s: %s", key, std::strerror(errno));
  // Kept when something else lies in it.
  if (rmdir(folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    return base::Errorf("remove %s: %s", folder, std::strerror(errno));
  }
  return {};
}

}  // namespace

// Drops each entry equal to the folder, ignoring ASCII letter case, and keeps the others in order,
// empty ones too: "C:\Tools;X;;x" without "x" becomes "C:\Tools;".
base::Error removeFromMachinePath(const std::string& folder, const Machine& m) {
  auto current = m.registry->GetString(Hive::kLocalMachine, kMachineEnvironmentKey, "Path");
  if (!current.ok()) return {};
  std::vector<std::string> entries = splitEntries(*current);
  size_t dropped = std::erase_if(entries, [&](const std::string& e) { return lowerAscii(e) == lowerAscii(folder); });
  // With no match the Path is neither rewritten nor broadcast.
  if (dropped == 0) return {};
  RETURN_IF_ERROR(m.registry->SetString(Hive::kLocalMachine, kMachineEnvironmentKey, "Path", joinEntries(entries)));
  (void)m.recorders->BroadcastEnvironmentChange();
  return {};
}

base::Error removeProgramFolder(const std::string& folder, const Removal& r) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> entries;
  // Names are gathered before anything is removed, because deleting while iterating may or may not
  // change what the iterator still gives.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().filename().string());
  }
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return base::Errorf("list %s: %s", folder, ec.message());
  // Directory order is unspecified; sorting makes the order of removal, and of the entries marked
  // for restart, repeatable.
  std::sort(entries.begin(), entries.end());
  std::string holding;
  for (const std::string& name : entries) {
    std::string path = base::JoinPath({folder, name});
    if (!removeTreeOf(r, path)) continue;
    // Still in use: out of the way now, gone at the next start.
    if (holding.empty()) {
      // Made at the first entry that won't go, so a removal without trouble leaves no holding
      // folder behind.
      ASSIGN_OR_RETURN(holding, env::AdminFolder("tavilo-uninstalled", *r.machine.folders));
    }
    std::string moved = base::JoinPath({holding, name});
    if (rename(path.c_str(), moved.c_str()) != 0) {
      return base::Errorf("remove %s: %s", path, std::strerror(errno));
    }
    (void)r.machine.recorders->DeleteAtReboot(moved);
  }
  // Marked after its entries: deletions at restart run in the order they were recorded, and a
  // folder must be empty by then.
  if (!holding.empty()) (void)r.machine.recorders->DeleteAtReboot(holding);
  if (rmdir(folder.c_str()) != 0) (void)r.machine.recorders->DeleteAtReboot(folder);
  return {};
}

base::Error removeSystem(const env::Environment& e, const Removal& r) {
  const Machine& m = r.machine;
  // Rights are checked before the first change, so a refusal leaves the machine as it was.
  ASSIGN_OR_RETURN(bool elevated, m.identities->Elevated());
  if (!elevated) return base::Error::New("uninstalling needs administrator approval");
  if (e.Name == "local") clearEnvironment(Hive::kLocalMachine, kMachineEnvironmentKey, m);
  // The person who started the removal may not be the owner, whose agent
  // then refuses their request; the elevated copy's is taken.
  if (r.takeOffAccount) r.takeOffAccount();
  // Must follow the take-off, which needs the broker still there to answer.
  RETURN_IF_ERROR(deleteServices(e, m));
  const std::string programFolder = e.InstallDir();
  // This process and its parent may themselves run from the program folder; stopping either could
  // cut the removal or its report short.
  const std::set<pid_t> spare{getpid(), getppid()};
  auto end = m.clock->Now() + std::chrono::seconds(5);
  // Gives the processes up to 5 s to end by themselves, looking every 100 ms; those left are
  // stopped below.
  while (!fileswap::processesInExcept(programFolder, spare, *m.processes).empty() && m.clock->Now() < end) {
    base::SleepOn(*m.clock, std::chrono::milliseconds(100));
  }
  fileswap::stopProcessesInExcept(programFolder, spare, *m.processes);
  // Comes after the stop because a service marked for deletion stays registered while it is still
  // running.
  RETURN_IF_ERROR(waitServicesDeleted(e, m));

  std::vector<std::string> failures;
  auto collect = [&](const base::Error& err) {
    if (err) failures.push_back(err.Text());
  };
  std::string programData = m.folders->Variable("ProgramData");
  if (!programData.empty()) {
    std::string lnk =
        base::JoinPath({programData, "Microsoft", "Windows", "Start Menu", "Programs", e.AppName + ".lnk"});
    if (unlink(lnk.c_str()) != 0 && errno != ENOENT) collect(base::Errorf("remove %s: %s", lnk, std::strerror(errno)));
  }
  base::Error keyErr = m.registry->DeleteTree(Hive::kLocalMachine, e.UninstallKey());
  // A key that was never there is fine; on success keyErr is empty and collect ignores it.
  if (!base::Is(keyErr, platform::registry::ErrNotFound)) collect(keyErr);
  collect(removeFromMachinePath(programFolder, m));
  if (auto err = removeTreeOf(r, e.SystemDataDir())) collect(base::Errorf("remove %s: %w", e.SystemDataDir(), err));
  collect(removeProgramFolder(programFolder, r));
  collect(removeMachineKey(m));
  if (failures.empty()) return {};
  std::string text;
  // One failure per line, in step order and with no trailing newline.
  for (size_t i = 0; i < failures.size(); ++i) text += (i ? "\n" : "") + failures[i];
  return base::Error::New(text);
}

base::Error uninstallSystem(std::vector<std::string> args, const env::Environment& e, const Removal& r) {
  (void)chdir("/");
  std::string pipe;
  // Takes "--report" and its value out wherever they stand: {"--system", "--report", "p"} leaves
  // {"--system"} and pipe "p". A "--report" in last place has no value, stays in args and ends in
  // the usage error.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--report") {
      pipe = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  if (args.size() == 1 && args[0] == "--system") {
    // Connected before the removal starts, so a failure to reach the asker changes nothing.
    ASSIGN_OR_RETURN(auto asker, elevate::Connect(pipe));
    base::Error err = removeSystem(e, r);
    elevate::Report(asker.get(), err);
    return err;
  }
  if (!args.empty()) return base::Errorf("use: %s uninstall-system", e.dir);
  if (r.windowed) {
    std::string q = base::Sprintf(
        "Uninstall %s? This PC is taken off its account, and browsers can't reach it until %s is installed and added "
        "again.",
        e.AppName, e.AppName);
    // No is the default button, and any answer but Yes ends as a success with nothing changed.
    if (message(r, e, q, dlg::kYesNo | kIconQuestion | dlg::kDefButton2) != dlg::kIdYes) return {};
  }
  base::Error err;
  auto elevated = r.machine.identities->Elevated();
  // A check that fails is treated like missing rights and goes on to ask for elevation.
  if (elevated.ok() && *elevated) {
    perUserSteps(e, r);
    err = removeSystem(e, r);
  } else if (r.machine.executable.empty()) {
    err = base::Error::New("couldn't find this program's own file");
  } else {
    // The per-user steps are passed as a callback, not run beforehand, so that a refused approval
    // leaves the account and the user's values untouched.
    err = elevate::Run(0, r.machine.executable, {"uninstall-system", "--system"}, [&] { perUserSteps(e, r); },
                       r.elevation);
  }
  if (base::Is(err, elevate::ErrCancelled)) {
    err = base::Errorf("Windows didn't give administrator approval, so nothing changed and %s is still installed",
                       e.AppName);
  }
  if (err) {
    if (r.windowed) message(r, e, base::Sprintf("%s wasn't uninstalled: %v", e.AppName, err), kIconError);
    return err;
  }
  if (r.windowed) {
    message(r, e, e.AppName + " is uninstalled.", kIconInformation);
  } else {
    *r.machine.out << e.AppName << " is uninstalled.\n";
  }
  return {};
}

}  // namespace install
