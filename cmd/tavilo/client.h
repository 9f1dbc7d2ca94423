// The command-line client of the running agent: one request per command
// over the control socket, the status stream while the agent works, and the
// interactive "add" flow with its approval link, its question and Ctrl+C.
//
//   cli::ClientEnv ce = cli::ClientEnvFor(env);
//   base::Json status = cli::Request(true, ce, {{"command", "pause"}});
//   cli::WaitForWork(status, ce);
//
// Every failure ends the process with exit code 1 and its text on standard
// error; a cancelled addition ends with 130.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace platform {
class TaskScheduler;
}

namespace cli {

// What the client needs to know of its environment and platform.
struct ClientEnv {
  std::string AppName;                   // "Tavilo"
  std::string Dir;                       // "tavilo": the name users type
  std::vector<std::string> SocketPaths;  // tried in order
  std::string LogPath;                   // the app's log file
  bool SystemInstalled = false;          // the machine-wide install is present
  bool Interactive = true;               // runs in a signed-in user's session
  bool OnScreen = true;                  // a browser opened here appears in front of the user
  bool StdinConsole = false;
  bool StdoutConsole = false;
  bool SSH = false;  // SSH_CONNECTION is set
  // The program to start as the per-user app.
  std::function<base::Result<std::string>()> AppExecutable;
  std::function<void(const std::string& url)> OpenInBrowser;
  // Starts the per-user app outside a signed-in session; may be null.
  platform::TaskScheduler* Scheduler = nullptr;
  // How long EnsureRunning waits for a started app: attempts x interval.
  int PollAttempts = 100;
  std::chrono::milliseconds PollInterval{100};
  // How long a refused connect is tried again, and how long an answer may
  // take: longer than the agent's loop is ever held (the broker's desktop
  // opener waits up to 30 s), so only a stalled agent runs into it.
  std::chrono::milliseconds DialRetry{1000};
  std::chrono::milliseconds ReplyWait{60000};
};

// Ends the process: the text and a line feed on standard error, exit code 1.
[[noreturn]] void Fail(const std::string& text);
// Flushes standard output and error and ends the process at once.
[[noreturn]] void Exit(int code);

// One request; the response's "status" (null when none). Starts a missing
// app first when `start` is set. Fails on a transport error or "ok" false.
base::Json Request(bool start, const ClientEnv& ce, const base::Json& request);

// Follows the status stream until `handler` returns true.
void Watch(const ClientEnv& ce, const std::function<bool(const base::Json& status)>& handler);

// Prints the status, after following the stream while the agent works.
void WaitForWork(const base::Json& status, const ClientEnv& ce);
void PrintStatus(const ClientEnv& ce, const base::Json& status);

// Returns when the control socket answers; else starts the per-user app and
// waits up to 10 s for it.
void EnsureRunning(const ClientEnv& ce);

// Starts `program` with "run" in the signed-in user's session through a
// one-time scheduled task. `sleep` waits between running and deleting it.
base::Error StartSignedIn(platform::TaskScheduler& tool, const std::string& program, const ClientEnv& ce,
                          const std::function<void()>& sleep);

// The "add" command with the computer name (may be empty). Ends the process.
[[noreturn]] void Add(const std::string& name, const ClientEnv& ce);

}  // namespace cli
