// The user commands of the command table: requests to the running agent
// through the command-line client, and the per-user app and service tray.
#include <unistd.h>

#include <cstdio>

#include "cmd/tavilo/client.h"
#include "cmd/tavilo/commands.h"
#include "cmd/tavilo/handover.h"
#include "cmd/tavilo/helpers.h"
#include "internal/agent/control.h"
#include "internal/agent/tray_shared.h"
#include "internal/base/log.h"

namespace tavilo {

namespace {

// Leaves out empty and false fields: command "add" with openBrowser set becomes
// {"command":"add","openBrowser":true}. Turning a switch off therefore sends no "on" at all.
base::Json requestJson(const UserRequest& req) {
  base::Json j = {{"command", req.command}};
  if (!req.name.empty()) j["name"] = req.name;
  if (req.on) j["on"] = true;
  if (!req.reason.empty()) j["reason"] = req.reason;
  if (!req.code.empty()) j["code"] = req.code;
  if (req.openBrowser) j["openBrowser"] = true;
  return j;
}

}  // namespace

// Ends the process with code 0 after the chosen follow-up, so callers can't count on code placed
// after it.
void runUserCommand(const env::Environment& e, const UserRequest& req, bool startMissing, Afterwards after) {
  cli::ClientEnv ce = cli::ClientEnvFor(e);
  base::Json status = cli::Request(startMissing, ce, requestJson(req));
  switch (after) {
    case Afterwards::kPrintStatus:
      cli::PrintStatus(ce, status);
      break;
    case Afterwards::kWaitForWork:
      cli::WaitForWork(status, ce);
      break;
    case Afterwards::kQuitMessage:
      std::fputs(kQuitText, stdout);
      break;
  }
  cli::Exit(0);
}

void addComputer(const env::Environment& e, const std::string& name) { cli::Add(name, cli::ClientEnvFor(e)); }

// A console build prints the status; a windowed one becomes the service tray, becomes the app, or
// speaks to the agent already running. The early branches end in cli::Exit, and the code below
// them relies on that call not returning.
void noArguments(const env::Environment& e, bool windowedBuild) {
  if (!windowedBuild) {
    cli::ClientEnv ce = cli::ClientEnvFor(e);
    cli::PrintStatus(ce, cli::Request(true, ce, {{"command", "status"}}));
    std::fputs(base::Sprintf("\nRun %s help for everything it can do.\n", e.dir).c_str(), stdout);
    cli::Exit(0);
  }
  if (e.SystemInstalled()) {
    runServiceTray(e, false);
    cli::Exit(0);
  }
  // Only a probe for a running agent: the descriptor is closed unused, and quietRequest makes its
  // own exchange.
  base::Result<int> fd = agent::Dial(e);
  if (!fd.ok()) cli::Exit(cli::RunUserApp(true, e, true));
  close(*fd);
  std::optional<agent::Status> s = quietRequest(e, {.command = "status"});
  // An add starts only when the agent gave a status that shows it neither enrolled nor busy with a
  // pending add or other work. No status at all also leads to the message.
  if (!s || s->Enrolled || s->PendingCode || s->PendingComputer || s->Working) {
    (void)agent::message(e.AppName,
                         e.AppName + " is running. Its icon is by the clock; select it to pause, disconnect or quit.",
                         0);
  } else {
    (void)quietRequest(e, {.command = "add", .openBrowser = true});
  }
  cli::Exit(0);
}

int runApp(bool startedNoArgs, const env::Environment& e, bool windowedBuild) {
  return cli::RunUserApp(startedNoArgs, e, windowedBuild);
}

// Returns to its caller, unlike runUserCommand. The reply's error text is dropped; an empty result
// means either a request that didn't parse or a reply without a status.
std::optional<agent::Status> quietRequest(const env::Environment& e, const UserRequest& req) {
  base::Result<agent::Request> r = agent::RequestFromJson(base::DumpCompact(requestJson(req)));
  if (!r.ok()) return std::nullopt;
  agent::AppReply reply = agent::requestApp(e.SocketPaths(), "", *r);
  return reply.Status;
}

// A failure goes to the log and not to the caller, so noArguments exits with 0 even then.
void runServiceTray(const env::Environment& e, bool addOnStart) {
  if (base::Error err = cli::RunServiceTray(addOnStart, e)) base::Logf("service tray: %v", err);
}

}  // namespace tavilo
