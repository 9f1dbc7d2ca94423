// What the command table calls for the app and the command-line client.
//
//   if (word == "run") return cli::RunUserApp(false, env);
//   cli::ClientEnv ce = cli::ClientEnvFor(env);
//   cli::WaitForWork(cli::Request(true, ce, {{"command", "pause"}}), ce);
#pragma once

#include <chrono>
#include <stop_token>

#include "cmd/tavilo/app.h"
#include "cmd/tavilo/client.h"
#include "internal/agent/service_tray.h"
#include "internal/env/env.h"

namespace cli {

// The client's view of this process and environment.
ClientEnv ClientEnvFor(const env::Environment& e);

// The per-user app with this program's control channel, tray icon (on the
// session bus; without one the app runs on and logs why) and balloons; the
// exit code.
int RunUserApp(bool startedNoArgs, const env::Environment& e, bool windowed);

// The service tray of a machine-wide install on `icon` (null: the
// platform's icon), until the icon is closed. The error when no icon can be
// made.
base::Error RunServiceTray(bool addOnStart, const env::Environment& e,
                           std::unique_ptr<platform::tray::Tray> icon = nullptr);

// The service tray's exchanges with the broker's control socket at `paths`:
// one request (not answered when nothing listens or the exchange fails), and
// one watch connection.
agent::ControlReply ServiceTrayRequest(const std::vector<std::string>& paths, const base::Json& request,
                                       std::chrono::milliseconds deadline);
agent::WatchEnd ServiceTrayWatch(const std::vector<std::string>& paths,
                                 const std::function<void(const agent::Status&)>& onStatus, std::stop_token stop);

}  // namespace cli
