/*
 * Turns the program's arguments into one call to the functions that do the work, or into help,
 * version or usage text. Main builds the environment and the argument list, and dispatch handles
 * the user's commands and passes other words to platformCommand. Argument counts are checked here
 * before a command is handed over, except where the handler takes the further words itself. Many
 * of the functions called never return, so an `if` without a return after such a call doesn't fall
 * through to the next one. An unknown word prints the usage to standard error and gives 2.
 */
#include "cmd/tavilo/entry.h"

#include <cstdio>
#include <iostream>

#include "cmd/tavilo/commands.h"
#include "cmd/tavilo/helpers.h"
#include "internal/base/version.h"

namespace tavilo {
namespace {

constexpr const char* kRemoveQuestion =
    "Remove this computer from its account? Browsers won't be able to reach it until it's added again.";

struct UsageLine {
  const char* synopsis;     // after the folder name; "" for the bare program
  const char* description;  // nullptr for none
};

constexpr UsageLine kUsage[] = {
    {"", "Show whether browsers can reach this computer"},
    {"add [NAME]", "Add this computer to your account"},
    {"status", "Show whether browsers can reach this computer"},
    {"pause", "Stop browsers from connecting until you resume"},
    {"resume", "Let browsers connect again"},
    {"disconnect", "End the session controlling this computer"},
    {"verify CODE", "Approve the browser showing this verification code"},
    {"reconnect", "Connect to Tavilo again, for example after another copy took over"},
    {"keep-reachable on|off", "Keep this computer from sleeping while Tavilo runs"},
    {"allow-terminal on|off", "Allow account browsers to open PowerShell as you"},
    {"open-at-login on|off", "Start Tavilo when you sign in to Windows"},
    {"replace-key", "Replace this computer's sign-in key"},
    {"remove", "Remove this computer from its account"},
    {"report asked-to-install|unknown-account|unwanted-access", nullptr},
    {"quit", "Quit Tavilo (browsers can't connect until it runs again)"},
    {"run", "Run Tavilo in this terminal"},
    {"update", "Check for a newer version now (Tavilo updates itself)"},
    {"version", nullptr},
};

// The description starts as the 17th character after the folder name, which
// puts it in column 24 for "tavilo", where the report line's continuation
// (24 blanks) starts too.
constexpr size_t kDescriptionOffset = 16;

// std::exit doesn't unwind the stack, so objects local to the callers are not destroyed.
[[noreturn]] void exitWith(int code) {
  std::fflush(stdout);
  std::exit(code);
}

// `args` still includes the command word, so a size of 1 means nothing follows it. A longer list
// ends in fail.
bool noFurther(const std::vector<std::string>& args, const env::Environment& e) {
  if (args.size() > 1) fail("Use: %s %s", e.dir, args[0]);
  return true;
}

// Runs a platform handler and ends: its error through fail with `prefix`.
[[noreturn]] void finish(const char* prefix, const base::Error& err) {
  if (err) fail(prefix, err);
  exitWith(0);
}

}  // namespace

std::string usageText(const std::string& dir) {
  std::string out = "Tavilo keeps this computer reachable from your browser.\n\nUsage:\n";
  for (const UsageLine& u : kUsage) {
    std::string line = "  " + dir;
    std::string after = *u.synopsis ? std::string(" ") + u.synopsis : "";
    line += after;
    if (u.description) {
      // Pads to 16 characters: " add [NAME]" has 11 and gets 5 blanks. " keep-reachable on|off"
      // has 22, too many for the column, and gets two blanks instead.
      line += after.size() < kDescriptionOffset ? std::string(kDescriptionOffset - after.size(), ' ')
                                                : std::string(2, ' ');
      line += u.description;
    }
    out += line + "\n";
    if (std::string_view(u.synopsis).starts_with("report "))
      out += std::string(24, ' ') + "Remove this computer and ask Tavilo to review the account\n";
  }
  out +=
      "\nTavilo shows the desktop of the person signed in to Windows, and its icon by\n"
      "the clock does everything this command does.\n";
  return out;
}

// Ends the process for each word it knows; coming back with false means the word is unknown.
bool platformCommand(const std::string& word, const std::vector<std::string>& args,
                     const env::Environment& e, bool windowed) {
  // Needs at least the command word in `args`; dispatch has dealt with an empty list before
  // calling.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "update") {
    noFurther(args, e);
    checkForUpdates(e);
    exitWith(0);
  }
  if (word == "open-to-add") {
    // Only the windowed build on a machine-wide install opens the service tray, asking it to start
    // with an addition. Otherwise this acts like a start without arguments, and noArguments
    // doesn't return.
    if (windowed && e.SystemInstalled()) {
      runServiceTray(e, true);
      exitWith(0);
    }
    noArguments(e, windowed);
  }
  if (word == "apply-update") {
    noFurther(args, e);
    finish("Update: %v", applyUpdate(e));
  }
  if (word == "console-host") finish("Console host: %v", runConsoleHost(rest, e));
  if (word == "service-host") {
    noFurther(args, e);
    finish("Host service: %v", runWindowsService("host", e));
  }
  if (word == "service-broker") {
    noFurther(args, e);
    finish("Broker service: %v", runWindowsService("broker", e));
  }
  if (word == "migrate-system") {
    noFurther(args, e);
    finish("Migrate enrollment: %v", migrateSystemStore(e));
  }
  if (word == "handoff-system") {
    noFurther(args, e);
    finish("Hand off enrollment: %v", handoffSystemStore(e));
  }
  if (word == "install-system") finish("Install: %v", installSystem(rest, e));
  if (word == "uninstall-system") finish("Uninstall: %v", uninstallSystem(rest, e, windowed));
  return false;
}

int dispatch(const std::vector<std::string>& args, const env::Environment& e, bool windowed) {
  // Doesn't return, which is why args[0] below exists.
  if (args.empty()) noArguments(e, windowed);
  const std::string& word = args[0];
  size_t further = args.size() - 1;

  if (word == "-h" || word == "help" || word == "--help") {
    std::cout << usageText(e.dir);
    return 0;
  }
  if (word == "version" || word == "--version") {
    std::cout << base::Sprintf("%s %s (%s)\n", e.AppName, base::Version(), e.Name);
    return 0;
  }
  if (word == "add") {
    std::string name;
    // Joins the words with single blanks, so `add My Laptop` needs no quotes; without further
    // words the name is empty.
    for (size_t i = 1; i < args.size(); i++) name += (i > 1 ? " " : "") + args[i];
    addComputer(e, name);
  }
  if (word == "run") {
    if (further != 0) fail("Use: %s run", e.dir);
    return runApp(false, e, windowed);
  }
  // Doesn't start a missing agent: asking for the status leaves things as they are. "quit" does
  // the same, while the other requests start one first.
  if (word == "status") runUserCommand(e, {.command = "status"}, false, Afterwards::kPrintStatus);
  if (word == "verify") {
    if (further != 1) fail("Use: %s verify CODE", e.dir);
    runUserCommand(e, {.command = "verify", .code = args[1]}, true, Afterwards::kPrintStatus);
  }
  if (word == "report") {
    if (further != 1) fail("Say why: %s report asked-to-install|unknown-account|unwanted-access", e.dir);
    runUserCommand(e, {.command = "report", .reason = args[1]}, true, Afterwards::kWaitForWork);
  }
  if (word == "keep-reachable" || word == "allow-terminal" || word == "open-at-login") {
    if (further != 1 || (args[1] != "on" && args[1] != "off")) fail("Use: %s %s on|off", e.dir, word);
    runUserCommand(e, {.command = word, .on = args[1] == "on"}, true, Afterwards::kPrintStatus);
  }
  if (word == "pause" || word == "resume" || word == "disconnect" || word == "reconnect" ||
      word == "replace-key") {
    runUserCommand(e, {.command = word}, true, Afterwards::kWaitForWork);
  }
  if (word == "remove") {
    // Asked before anything is sent, so declining changes nothing and counts as success.
    if (!confirm(kRemoveQuestion)) return 0;
    runUserCommand(e, {.command = "remove"}, true, Afterwards::kWaitForWork);
  }
  if (word == "quit") runUserCommand(e, {.command = "quit"}, false, Afterwards::kQuitMessage);

  // Tried last, so the words above take precedence over the platform's.
  if (platformCommand(word, args, e, windowed)) return 0;
  std::cerr << usageText(e.dir);
  std::cerr.flush();
  return 2;
}

int Main(int argc, char** argv, const char* windowedBuild) {
  env::Environment e = env::Current();
  // Skips the program name; with an argc of 0 the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Both a null and an empty `windowedBuild` mean the console build.
  int code = dispatch(args, e, windowedBuild && *windowedBuild);
  std::cout.flush();
  return code;
}

}  // namespace tavilo
