// The machine-wide installation: `install-system` run, elevated, from an
// unpacked release. It stops and deletes an earlier install's services and
// processes, copies the release into the program folder, adds it to the
// machine Path, a Start-menu shortcut and an Installed-apps entry, secures
// the data folder for the owner, writes the owner, the console-host token
// and the `installed` marker, and creates and starts the host service and
// then the broker.
//
//   install::Machine m = install::DefaultMachine();
//   m.migrate = [&] { return agent::MigrateSystemStore(e); };
//   if (auto err = install::installSystem(args, e, m)) fail("Install: %v", err);
//
// Nothing done before a failure is undone, with one exception: when the
// services can't be created or started, the `installed` marker goes again,
// so the owner's processes never switch to a machine-wide install whose
// services don't exist.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/env/env.h"
#include "internal/platform/folders/folders.h"
#include "internal/platform/identities/identities.h"
#include "internal/platform/osversion/osversion.h"
#include "internal/platform/processes/processes.h"
#include "internal/platform/recorders/recorders.h"
#include "internal/platform/registry/registry.h"
#include "internal/platform/security/security.h"
#include "internal/platform/services/services.h"

namespace install {

inline constexpr char kMachineEnvironmentKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr char kShortcutDescription[] = "Reach this PC from your browser";
inline constexpr char kCredentialSddl[] = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;LS)";
inline constexpr uint32_t kFirstSupportedBuild = 17763;

// The facilities the installation works through; DefaultMachine() gives
// the machine's own.
struct Machine {
  platform::osversion::OsVersion* os;
  platform::identities::Identities* identities;
  platform::services::Manager* services;
  platform::registry::Registry* registry;
  platform::recorders::Recorders* recorders;
  platform::processes::Processes* processes;
  platform::security::Security* security;
  platform::folders::Folders* folders;
  const base::Clock* clock;
  std::string executable;  // this program's path
  std::string version;     // the release's version text
  // Copies the account's own enrolment into the data folder (owner not given).
  std::function<base::Error()> migrate;
  // Asks a running agent of the program folder's console build to end:
  // starts it with "quit", waits up to 5 s, kills it otherwise.
  std::function<void(const std::string& consoleBuild)> quit;
  std::ostream* out;
};

Machine DefaultMachine();

// The service records, completed for the console build at `consoleBuild`.
platform::services::Config hostService(const env::Environment& e, const std::string& consoleBuild);
platform::services::Config brokerService(const env::Environment& e, const std::string& consoleBuild);

base::Error installSystem(const std::vector<std::string>& args, const env::Environment& e, const Machine& m);

// Steps shared with removal and updates.
base::Error deleteServices(const env::Environment& e, const Machine& m);
base::Error waitServicesDeleted(const env::Environment& e, const Machine& m);
base::Error waitForExit(const std::string& folder, const Machine& m);
base::Error addToMachinePath(const std::string& folder, const Machine& m);
base::Error createServices(const std::string& consoleBuild, const env::Environment& e, const Machine& m);
// The Installed-apps entry of the program folder, with m.version.
base::Error writeUninstallEntry(const std::string& programFolder, const env::Environment& e, const Machine& m);

}  // namespace install
