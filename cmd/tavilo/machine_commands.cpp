// The hand-overs of the service, store, installation and update commands.
// install-system, uninstall-system and apply-update work over the machine's
// own facilities. On Linux the machine is a machine root: ProgramFiles,
// ProgramData and WINDIR name its folders (the service manager's table lives
// under WINDIR). Without them the folders would fall back to the real
// system's, so these three commands refuse to run.
#include <cstdlib>

#include "cmd/tavilo/commands.h"
#include "internal/agent/store.h"
#include "internal/hostservice/console_host_command.h"
#include "internal/hostservice/service_main.h"
#include "internal/base/format.h"
#include "internal/install/apply_update.h"
#include "internal/install/broker_link.h"
#include "internal/install/install_system.h"
#include "internal/install/take_off_account.h"
#include "internal/install/uninstall_system.h"

namespace tavilo {

base::Error migrateSystemStore(const env::Environment& e) { return agent::MigrateSystemStore(e); }
base::Error handoffSystemStore(const env::Environment& e) { return agent::HandoffSystemStore(e); }
base::Error runConsoleHost(const std::vector<std::string>& args, const env::Environment& e) {
  return hostservice::runConsoleHost(args, e);
}
base::Error runWindowsService(const std::string& role, const env::Environment& e) {
  return hostservice::runWindowsService(role, e);
}

namespace {

base::Error requireMachineRoot(const std::string& word) {
  for (const char* name : {"ProgramFiles", "ProgramData", "WINDIR"}) {
    const char* v = std::getenv(name);
    std::string_view folder = v ? v : "";
    if (folder.size() < 2 || folder[0] != '/') {
      return base::Errorf(
          "%s works only inside a machine root: set ProgramFiles, ProgramData and WINDIR to its folders (%s is %s)",
          word, name, v ? base::Sprintf("%q", folder) : std::string("not set"));
    }
  }
  return {};
}

}  // namespace

base::Error installSystem(const std::vector<std::string>& args, const env::Environment& e) {
  RETURN_IF_ERROR(requireMachineRoot("install-system"));
  install::Machine m = install::DefaultMachine();
  m.migrate = [&e] { return agent::MigrateSystemStore(e); };
  return install::installSystem(args, e, m);
}

base::Error uninstallSystem(const std::vector<std::string>& args, const env::Environment& e, bool windowed) {
  RETURN_IF_ERROR(requireMachineRoot("uninstall-system"));
  install::Removal r{.machine = install::DefaultMachine(), .windowed = windowed};
  install::AskAgent ask = install::brokerAsker(e, *r.machine.services);
  const base::Clock& clock = *r.machine.clock;
  r.takeOffAccount = [ask, &clock] { install::takeOffAccount(ask, clock); };
  return install::uninstallSystem(args, e, r);
}

base::Error applyUpdate(const env::Environment& e) {
  RETURN_IF_ERROR(requireMachineRoot("apply-update"));
  return install::applyUpdate(e, {.machine = install::DefaultMachine()});
}

}  // namespace tavilo
