// Installing a staged release: `apply-update`, started by the host
// service's updater from update root/<version>/<dir>.exe. It stops the
// broker and the host service, ends the program folder's programs, swaps
// the program folder's files for the staged ones (keeping the old ones in
// ".previous"), starts the services again with the broker told "--updated",
// and waits up to 90 s for the broker to report this program's version.
// Then it throws the backup away, or puts the old files back and records
// the version in update root/failed. Every outcome goes to update.json and
// update.log in the data folder's `system` subfolder.
//
//   install::Update u{.machine = install::DefaultMachine()};
//   if (auto err = install::applyUpdate(e, u)) fail("Update: %v", err);
//
// The staged folder it runs from is left for the updater's next check.
// From before it stops the services, a watcher process outlives it: when
// apply-update dies (kill -9 among it) before it is done, the watcher puts
// the old files back unless both services run, starts the services and
// records the failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/agent/control.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/env/env.h"
#include "internal/fileswap/file_swap.h"
#include "internal/install/install_system.h"
#include "internal/platform/eventlog/eventlog.h"
#include "internal/platform/wts/wts.h"

namespace datafolders {
class DataFolders;
}

namespace install {

inline constexpr std::chrono::seconds kServiceStopWait{30};
inline constexpr std::chrono::milliseconds kServiceStopPoll{200};
inline constexpr std::chrono::seconds kHealthWait{90};
inline constexpr std::chrono::seconds kHealthPoll{1};
inline constexpr std::chrono::seconds kHealthExchange{5};

struct Update {
  Machine machine;  // services, processes, clock; executable: this program; version: its version
  platform::wts::Sessions* sessions = nullptr;     // null: the machine's own
  platform::eventlog::EventLog* eventlog = nullptr;  // null: the machine's own
  // One request to the broker; null: askBrokerFor over the machine's
  // service manager (broker_link.h), which trusts only the broker's answer.
  std::function<base::Result<agent::Response>(const std::string& command, std::chrono::milliseconds exchange)>
      askBroker;
  // Sees the program folder's file swap before it is used; tests fail its
  // steps here.
  std::function<void(fileswap::FileSwap&)> adjustSwap;
  // Told each step as it is reached; tests end the process there.
  std::function<void(const char* step)> reached;
};

// update root: ProgramData/<dir>/service/update.
std::string updateRoot(const env::Environment& e);

base::Error applyUpdate(const env::Environment& e, const Update& u);
// What the watcher does once apply-update died: nothing while both
// services run (the old or the new release serves); else stop what is left,
// restore the backup, start the services and write "failed" (or
// "incomplete" when the restore failed too).
base::Error recoverServices(const env::Environment& e, const Update& u, datafolders::DataFolders& folders);

base::Error stopServices(const env::Environment& e, const Machine& m);
void startServices(const env::Environment& e, const Machine& m, bool updated);
base::Error waitHealthy(const env::Environment& e, const Update& u);
// The sessions of the running tray programs (<dir>-app.exe) of the folder.
std::vector<uint32_t> trayProcessSessions(const std::string& programFolder, const env::Environment& e,
                                          const Update& u);
void reopenTray(const std::string& programFolder, const std::vector<uint32_t>& sessions, const env::Environment& e,
                const Update& u);
base::Error startInSession(uint32_t session, const std::string& program, platform::wts::Sessions& sessions);
void recordInstalledVersion(datafolders::DataFolders& folders, const env::Environment& e, const Machine& m);

}  // namespace install
