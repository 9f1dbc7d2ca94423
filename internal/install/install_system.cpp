/*
 * Carries out the machine-wide install as one straight run. installSystem first checks the
 * arguments, Windows build, elevation, owner and source folder, and only then removes the earlier
 * install's services and processes, copies the release, registers it and prepares the data folder.
 * The services come last, once the owner, token and marker files they may need are on disk.
 * Services, registry, clock and the other facilities are reached through the Machine passed in, so
 * a caller can replace them. The helpers report failure as a base::Error, and the first one
 * returned to installSystem ends the run.
 */
#include "internal/install/install_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/token_proof.h"
#include "internal/base/version.h"
#include "internal/datafolders/data_folders.h"
#include "internal/fileswap/file_swap.h"
#include "internal/fileswap/program_processes.h"
#include "internal/install/path_entries.h"
#include "internal/platform/commandline/command_line.h"
#include "internal/platform/security/sddl.h"
#include "internal/platform/spawn/spawn.h"

extern char** environ;

namespace install {

namespace svc = platform::services;
using platform::registry::Hive;

namespace {

// Three delays of 2, 5 and 10 seconds and a period of 86400 seconds, one day. createServices gives
// the same set to both services.
svc::FailureActions recovery() {
  using namespace std::chrono_literals;
  return {{2s, 5s, 10s}, std::chrono::seconds(86400)};
}

// The process waited for here is the short-lived "quit" command, not the agent it asks to end.
// Whether the agent has really gone is settled afterwards by waitForExit, so nothing is returned
// from here.
void quitRunning(const std::string& consoleBuild) {
  std::vector<std::string> env;
  // The child gets a full copy of this process's environment. The array ends with a null pointer,
  // and environ itself may be null.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto pid = platform::spawn::Spawn({.argv = {consoleBuild, "quit"}, .env = env});
  if (!pid.ok()) return;
  for (int i = 0; i < 50; ++i) {
    // With WNOHANG waitpid returns 0 while the child still runs and its pid once it has ended. 50
    // rounds of 100 ms make the limit about 5 s.
    if (waitpid(*pid, nullptr, WNOHANG) == *pid) return;
    usleep(100 * 1000);
  }
  kill(*pid, SIGKILL);
  // The blocking wait after SIGKILL collects the child, which would otherwise stay behind as a
  // zombie.
  waitpid(*pid, nullptr, 0);
}

std::string thisProgram() {
  std::error_code ec;
  // The error_code overload doesn't throw: when the link can't be read the result is an empty
  // path, and so an empty string.
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// The `installed` marker goes again when the services could not be made.
void removeMarker(datafolders::DataFolders& folders) {
  // The folder is used as a directory descriptor and the name is resolved relative to it. Failures
  // are dropped because installSystem is already returning the error that matters.
  auto run = folders.folder("run");
  if (run.ok()) unlinkat(*run, "installed", 0);
}

}  // namespace

// The pointers refer to shared defaults that the Machine doesn't own. `migrate` starts out empty,
// so a caller who wants the enrolment carried over must set it before installSystem.
Machine DefaultMachine() {
  return {
      .os = &platform::osversion::Default(),
      .identities = &platform::identities::Default(),
      .services = &svc::Default(),
      .registry = &platform::registry::Default(),
      .recorders = &platform::recorders::Default(),
      .processes = &platform::processes::Default(),
      .security = &platform::security::Default(),
      .folders = &platform::folders::Default(),
      .clock = &base::RealClock(),
      .executable = thisProgram(),
      .version = base::Version(),
      .migrate = nullptr,
      .quit = quitRunning,
      .out = &std::cout,
  };
}

// The console build is quoted because the program folder can contain a blank, as in "Program
// Files"; unquoted, the command line would split there.
svc::Config hostService(const env::Environment& e, const std::string& consoleBuild) {
  return {.name = e.dir + "-host",
          .displayName = e.AppName + " Console Host",
          .commandLine = platform::commandline::Quote(consoleBuild) + " service-host",
          .startType = svc::StartType::kAuto,
          .errorControl = 0,
          .account = "",
          .dependencies = {}};
}

// Naming the host as a dependency makes the service manager want the host running first.
// createServices starts and deleteServices stops the two in the matching order.
svc::Config brokerService(const env::Environment& e, const std::string& consoleBuild) {
  return {.name = e.dir + "-broker",
          .displayName = e.AppName + " Broker",
          .commandLine = platform::commandline::Quote(consoleBuild) + " service-broker",
          .startType = svc::StartType::kAuto,
          .errorControl = 0,
          .account = "NT AUTHORITY\\LocalService",
          .dependencies = {e.dir + "-host", "Tcpip"}};
}

base::Error deleteServices(const env::Environment& e, const Machine& m) {
  ASSIGN_OR_RETURN(auto scm, m.services->Connect());
  // The broker goes first because it depends on the host, and Windows refuses to stop a service
  // while a dependent one is running.
  for (const std::string& name : {e.dir + "-broker", e.dir + "-host"}) {
    auto s = scm->Open(name);
    // A service that can't be opened is passed over, which lets a first install through. Stop and
    // delete results are ignored too; waitServicesDeleted is what finds out whether the names are
    // free.
    if (!s.ok()) continue;
    (void)(*s)->Control(svc::kControlStop);
    (void)(*s)->Delete();
  }
  return {};
}

// Windows only marks a service for deletion and keeps its record until it has stopped and its
// handles are closed. Creating the same name before then fails, hence this wait.
base::Error waitServicesDeleted(const env::Environment& e, const Machine& m) {
  ASSIGN_OR_RETURN(auto scm, m.services->Connect());
  for (const std::string& name : {e.dir + "-broker", e.dir + "-host"}) {
    for (int opens = 1;; ++opens) {
      if (!scm->Open(name).ok()) break;
      // Opens 1 to 100 are each followed by a 100 ms sleep, so the 101st successful open comes
      // after about 10 s. Each service gets that limit for itself.
      if (opens == 101) {
        return base::Errorf("Windows is still removing the %s service. Restart this PC, then install again", name);
      }
      base::SleepOn(*m.clock, std::chrono::milliseconds(100));
    }
  }
  return {};
}

base::Error waitForExit(const std::string& folder, const Machine& m) {
  // Removal can run from the console build inside the program folder, so without this exception
  // the process would wait for itself and then stop itself.
  std::set<pid_t> self{getpid()};
  auto waitGone = [&](std::chrono::milliseconds limit) {
    auto end = m.clock->Now() + limit;
    for (;;) {
      // The folder is looked at before the clock, so an empty one returns without sleeping and one
      // last look is taken after the limit has passed.
      if (fileswap::processesInExcept(folder, self, *m.processes).empty()) return true;
      if (m.clock->Now() >= end) return false;
      base::SleepOn(*m.clock, std::chrono::milliseconds(100));
    }
  };
  // Processes get 15 s to end by themselves, then are stopped and get 5 s more, about 20 s in the
  // worst case.
  if (waitGone(std::chrono::seconds(15))) return {};
  fileswap::stopProcessesInExcept(folder, self, *m.processes);
  if (waitGone(std::chrono::seconds(5))) return {};
  return base::Error::New("Tavilo is still running. Restart this PC, then install again");
}

base::Error addToMachinePath(const std::string& folder, const Machine& m) {
  std::string path;
  auto current = m.registry->GetString(Hive::kLocalMachine, kMachineEnvironmentKey, "Path");
  if (current.ok()) {
    path = *current;
  } else if (!base::Is(current.error(), platform::registry::ErrNotFound)) {
    // Only a missing value counts as an empty Path. Going on after another read error would
    // overwrite the machine's whole Path with this one folder.
    return current.error();
  }
  std::vector<std::string> entries = splitEntries(path);
  // splitEntries turns an empty Path into one empty entry, which would be joined as ";folder".
  // Dropping the empties also turns "A;;B" into "A;B", though only when the value is written
  // below.
  std::erase(entries, "");
  for (const auto& entry : entries) {
    // Case is ignored, so a reinstall finds its earlier entry and leaves the stored value exactly
    // as it was.
    if (lowerAscii(entry) == lowerAscii(folder)) return {};
  }
  entries.push_back(folder);
  RETURN_IF_ERROR(m.registry->SetString(Hive::kLocalMachine, kMachineEnvironmentKey, "Path", joinEntries(entries)));
  (void)m.recorders->BroadcastEnvironmentChange();
  return {};
}

namespace {

base::Error setMachineEnvironment(const std::string& name, const std::string& value, const Machine& m) {
  RETURN_IF_ERROR(m.registry->SetString(Hive::kLocalMachine, kMachineEnvironmentKey, name, value));
  (void)m.recorders->BroadcastEnvironmentChange();
  return {};
}

// An unset variable and an empty one look the same to callers.
std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

base::Error configureLocal(const Machine& m) {
  for (const char* name : {"TAVILO_LOCAL_SERVER_URL", "TAVILO_LOCAL_APP_URL"}) {
    std::string v = variable(name);
    // An empty variable writes nothing, so a value set by an earlier install stays.
    if (!v.empty()) RETURN_IF_ERROR(setMachineEnvironment(name, v, m));
  }
  return {};
}

}  // namespace

base::Error writeUninstallEntry(const std::string& programFolder, const env::Environment& e, const Machine& m) {
  std::string app = base::JoinPath({programFolder, e.dir + "-app.exe"});
  std::string console = base::JoinPath({programFolder, e.dir + ".exe"});
  // The ordinary uninstall starts the windowed build and the quiet one the console build. Join
  // builds both command lines so that a blank in the folder name doesn't split the path.
  const std::pair<const char*, std::string> strings[] = {
      {"Publisher", "Tavilo"},
      {"URLInfoAbout", "https://tavilo.com"},
      {"DisplayName", e.AppName},
      {"DisplayVersion", m.version},
      {"DisplayIcon", app},
      {"InstallLocation", programFolder},
      {"UninstallString", platform::commandline::Join({app, "uninstall-system"})},
      {"QuietUninstallString", platform::commandline::Join({console, "uninstall-system"})},
  };
  for (const auto& [name, value] : strings) {
    RETURN_IF_ERROR(m.registry->SetString(Hive::kLocalMachine, e.UninstallKey(), name, value));
  }
  // These two values tell Installed apps to offer neither Modify nor Repair, leaving uninstall.
  RETURN_IF_ERROR(m.registry->SetDword(Hive::kLocalMachine, e.UninstallKey(), "NoModify", 1));
  return m.registry->SetDword(Hive::kLocalMachine, e.UninstallKey(), "NoRepair", 1);
}

// Works in two passes, creating both services before starting either. A failure leaves whatever
// was created; the next install clears it through deleteServices.
base::Error createServices(const std::string& consoleBuild, const env::Environment& e, const Machine& m) {
  ASSIGN_OR_RETURN(auto scm, m.services->Connect());
  std::unique_ptr<svc::Service> broker;
  for (const svc::Config& c : {hostService(e, consoleBuild), brokerService(e, consoleBuild)}) {
    auto s = scm->Create(c);
    if (!s.ok()) return base::Errorf("couldn't install the %s service: %w", c.name, s.error());
    if (auto err = (*s)->SetFailureActions(recovery())) {
      return base::Errorf("couldn't set the %s service's recovery: %w", c.name, err);
    }
    // The broker's handle is kept because its environment can be set only after the loop has
    // created it.
    if (c.name == e.dir + "-broker") broker = std::move(*s);
  }
  if (e.Name == "local") {
    // This has to come before the start below, since a process receives its environment when it
    // starts. An unset variable is passed as "NAME=" with nothing after it.
    RETURN_IF_ERROR(broker->SetEnvironment({"TAVILO_LOCAL_SERVER_URL=" + variable("TAVILO_LOCAL_SERVER_URL"),
                                            "TAVILO_LOCAL_APP_URL=" + variable("TAVILO_LOCAL_APP_URL")}));
  }
  // Host before broker, following the dependency in the broker's record.
  for (const std::string& name : {e.dir + "-host", e.dir + "-broker"}) {
    auto s = scm->Open(name);
    base::Error err = s.ok() ? (*s)->Start({}) : s.error();
    if (err) return base::Errorf("couldn't start the %s service: %w", name, err);
  }
  return {};
}

// The data folder's rules let the owner in beside the machine's own
// accounts, and the host service refuses folders whose owner is one of
// those: an install for SYSTEM (setup run by root itself, not through sudo)
// or a group would never run. It is refused before anything changes.
base::Error checkOwner(const std::string& owner, const env::Environment& e) {
  namespace sec = platform::security;
  if (owner == sec::kLocalSystem) {
    return base::Errorf("%s can't be owned by %s, the machine's own account. Run setup from the account of the "
                        "person who uses this PC, with administrator rights",
                        e.AppName, owner);
  }
  // The other well-known accounts and groups.
  for (std::string_view other : {sec::kAdministrators, sec::kLocalService, std::string_view("S-1-5-20"),
                                 std::string_view("S-1-5-32-545"), std::string_view("S-1-1-0"),
                                 std::string_view("S-1-5-11")}) {
    // Comparing text is enough for an owner given with --owner, because installSystem accepts a
    // SID only in its canonical spelling.
    if (owner == other) {
      return base::Errorf("%s can't be owned by %s, which is no person's account. Run setup from the account of "
                          "the person who uses this PC, with administrator rights",
                          e.AppName, owner);
    }
  }
  return {};
}

base::Error installSystem(const std::vector<std::string>& args, const env::Environment& e, const Machine& m) {
  if (!(args.empty() || (args.size() == 2 && args[0] == "--owner"))) {
    return base::Errorf("use: %s install-system [--owner SID]", e.dir);
  }
  ASSIGN_OR_RETURN(uint32_t build, m.os->BuildNumber());
  if (build < kFirstSupportedBuild) {
    return base::Errorf(
        "Tavilo needs Windows 10 version 1809 or later, or Windows 11. This PC runs build %d; update Windows, then "
        "install again",
        build);
  }
  ASSIGN_OR_RETURN(bool elevated, m.identities->Elevated());
  if (!elevated) return base::Error::New("installing Tavilo needs administrator approval");
  std::string owner;
  if (!args.empty()) {
    auto sid = platform::security::ParseSid(args[1]);
    // The parsed text must equal what was typed. "S-1-5-21-01-2-3-1001" has a leading zero and is
    // refused, so the text stored in owner.sid has one spelling per account.
    if (!sid.ok() || *sid != args[1]) return base::Errorf("%q isn't a Windows account SID", args[1]);
    owner = *sid;
  } else {
    owner = m.identities->UserSid();
  }
  RETURN_IF_ERROR(checkOwner(owner, e));
  const std::string programFolder = e.InstallDir();
  const std::string releaseFolder = cleanedPath(std::filesystem::path(m.executable).parent_path().string());
  // Both paths are cleaned and lowered first, so a trailing slash or different case can't hide
  // that source and destination are the same folder.
  if (lowerAscii(releaseFolder) == lowerAscii(cleanedPath(programFolder))) {
    return base::Error::New("install-system runs from an unpacked release, not the installed copy");
  }
  const std::string dataFolder = e.SystemDataDir();
  // Checked before the old services are deleted, so a data folder refused here leaves the earlier
  // install as it was.
  RETURN_IF_ERROR(datafolders::checkDataFolder(dataFolder, *m.security));
  RETURN_IF_ERROR(deleteServices(e, m));
  const std::string consoleBuild = base::JoinPath({programFolder, e.dir + ".exe"});
  // On a first install there is no console build to start, and `quit` may be empty.
  if (access(consoleBuild.c_str(), F_OK) == 0 && m.quit) m.quit(consoleBuild);
  RETURN_IF_ERROR(waitForExit(programFolder, m));
  RETURN_IF_ERROR(waitServicesDeleted(e, m));
  // Files are replaced only after the processes running from the folder have gone.
  RETURN_IF_ERROR(fileswap::installFiles(releaseFolder, programFolder));
  if (auto err = addToMachinePath(programFolder, m)) return base::Errorf("add %s to the Path: %w", programFolder, err);
  std::string programs = m.folders->Variable("ProgramData");
  if (programs.empty()) return base::Error::New("create the Start menu entry: no common Programs folder");
  programs = base::JoinPath({programs, "Microsoft", "Windows", "Start Menu", "Programs"});
  std::error_code ec;
  std::filesystem::create_directories(programs, ec);
  if (auto err = m.recorders->CreateShortcut({.path = base::JoinPath({programs, e.AppName + ".lnk"}),
                                              .target = base::JoinPath({programFolder, e.dir + "-app.exe"}),
                                              .description = kShortcutDescription})) {
    return base::Errorf("create the Start menu entry: %w", err);
  }
  if (auto err = writeUninstallEntry(programFolder, e, m)) return base::Errorf("register with Installed apps: %w", err);
  ASSIGN_OR_RETURN(auto folders, datafolders::secureDataFolders(dataFolder, owner, *m.security));
  RETURN_IF_ERROR(folders->writeNew("run", "owner.sid", owner));
  // Without --owner the owner is the account running setup, so its enrolment is the right one to
  // carry over. With --owner that account may be somebody else's.
  if (args.empty() && m.migrate) {
    if (auto err = m.migrate()) return base::Errorf("Tavilo couldn't preserve the existing enrollment: %w", err);
  }
  // The descriptor gives SYSTEM and Administrators full access and LocalService, the broker's
  // account, read access. It is applied after the migration, which may have filled the data
  // folder.
  RETURN_IF_ERROR(folders->secureCredential(kCredentialSddl));
  uint8_t token[32];
  RETURN_IF_ERROR(base::RandomBytes(token));
  // Random bytes may include zeros, so the length is passed explicitly. The 32 bytes become 44
  // Base64 characters, and each install draws new ones.
  RETURN_IF_ERROR(folders->writeNew("service", "token", base::Base64(std::string_view(
                                                            reinterpret_cast<const char*>(token), sizeof token))));
  RETURN_IF_ERROR(folders->writeNew("run", "installed", m.version));
  if (e.Name == "local") RETURN_IF_ERROR(configureLocal(m));
  if (auto err = createServices(consoleBuild, e, m)) {
    // The services' error is returned whether or not the marker could be removed.
    removeMarker(*folders);
    return err;
  }
#ifdef _WIN32
  *m.out << base::Sprintf("Installed %s %s. The %s command works in new terminals.\n", e.AppName, m.version, e.dir);
#else
  // No shell here reads the machine Path of the registry stand-in.
  *m.out << base::Sprintf("Installed %s %s.\n", e.AppName, m.version);
#endif
  return {};
}

}  // namespace install
