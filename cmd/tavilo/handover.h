// What the command table calls for the app and the command-line client.
//
//   if (word == "run") return cli::RunUserApp(false, env);
//   cli::ClientEnv ce = cli::ClientEnvFor(env);
//   cli::WaitForWork(cli::Request(true, ce, {{"command", "pause"}}), ce);
#pragma once

#include "cmd/tavilo/app.h"
#include "cmd/tavilo/client.h"
#include "internal/env/env.h"

namespace cli {

// The client's view of this process and environment.
ClientEnv ClientEnvFor(const env::Environment& e);

// The per-user app with the control channel of this program; the exit code.
int RunUserApp(bool startedNoArgs, const env::Environment& e, bool windowed);

// Set once the control channel exists: its Listen, Serve and Close for `e`.
// Until then the app refuses to start with "control channel unavailable".
extern std::function<AppControl(const env::Environment&)> MakeAppControl;

}  // namespace cli
