// What the command table hands over to once a command's arguments have been
// checked. Every function here is implemented by the code that does the
// work.
//
// User commands talk to the running agent (client and app start-up); the
// platform commands belong to the services, installation and update code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agent/status.h"
#include "internal/base/error.h"
#include "internal/env/env.h"

namespace tavilo {

// One request to the running agent. Empty texts and false flags are left out
// of the JSON, so "off" sends no `on`.
struct UserRequest {
  std::string command;
  std::string name;
  bool on = false;
  std::string reason;
  std::string code;
  bool openBrowser = false;
};

// What a user command does with the response.
enum class Afterwards {
  kPrintStatus,  // print the status it carries
  kWaitForWork,  // wait for the work it started to finish
  kQuitMessage,  // write kQuitText
};

inline constexpr const char* kQuitText =
    "Tavilo quit. Browsers can't reach this computer until it runs again.\n";

// --- The command-line client and the per-user app ---

// Sends `req`, first starting a missing agent when `startMissing`, then does
// `after`. Ends the process (through fail on errors).
[[noreturn]] void runUserCommand(const env::Environment& e, const UserRequest& req,
                                 bool startMissing, Afterwards after);
// "add [NAME...]": `name` is the further words joined by single blanks.
[[noreturn]] void addComputer(const env::Environment& e, const std::string& name);
// The program started without arguments (and "open-to-add" where it says so).
[[noreturn]] void noArguments(const env::Environment& e, bool windowedBuild);
// Runs the per-user app; returns the process's exit code.
int runApp(bool startedNoArgs, const env::Environment& e, bool windowedBuild);
// Sends `req` and returns the response's status; nothing when the agent does
// not answer or the exchange fails. Reports nothing.
std::optional<agent::Status> quietRequest(const env::Environment& e, const UserRequest& req);
// The service tray of the machine-wide install; returns when it has ended.
void runServiceTray(const env::Environment& e, bool addOnStart);

// --- Store hand-over between the per-user and the machine-wide install ---

base::Error migrateSystemStore(const env::Environment& e);
base::Error handoffSystemStore(const env::Environment& e);

// --- Services, installation and updates ---

base::Error installSystem(const std::vector<std::string>& args, const env::Environment& e);
// The windowed build asks and reports in message boxes.
base::Error uninstallSystem(const std::vector<std::string>& args, const env::Environment& e, bool windowed);
base::Error runConsoleHost(const std::vector<std::string>& args, const env::Environment& e);
// role is "host" or "broker".
base::Error runWindowsService(const std::string& role, const env::Environment& e);
base::Error applyUpdate(const env::Environment& e);
// Prints its own outcome; ends through fail when the host service can't be asked.
void checkForUpdates(const env::Environment& e);

}  // namespace tavilo
