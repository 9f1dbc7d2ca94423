// Stubs for the hand-overs whose work is not built yet. Each ends through
// fail (or returns an error the table prefixes) with a "not built yet" text.
// Delete a stub here when its real function lands.
#include "cmd/tavilo/commands.h"
#include "cmd/tavilo/helpers.h"
#include "internal/agent/store.h"
#include "internal/hostservice/console_host_command.h"
#include "internal/hostservice/service_main.h"

namespace tavilo {
namespace {

base::Error notBuilt(std::string_view what) { return base::Errorf("%s is not built yet", what); }

}  // namespace

base::Error migrateSystemStore(const env::Environment& e) { return agent::MigrateSystemStore(e); }
base::Error handoffSystemStore(const env::Environment& e) { return agent::HandoffSystemStore(e); }
base::Error installSystem(const std::vector<std::string>&, const env::Environment&) {
  return notBuilt("install-system");
}
base::Error uninstallSystem(const std::vector<std::string>&, const env::Environment&) {
  return notBuilt("uninstall-system");
}
base::Error runConsoleHost(const std::vector<std::string>& args, const env::Environment& e) {
  return hostservice::runConsoleHost(args, e);
}
base::Error runWindowsService(const std::string& role, const env::Environment& e) {
  return hostservice::runWindowsService(role, e);
}
base::Error applyUpdate(const env::Environment&) { return notBuilt("apply-update"); }

}  // namespace tavilo
