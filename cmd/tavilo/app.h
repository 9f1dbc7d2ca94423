// The per-user app: the lock and control socket, the log, the loop, the
// model and the signals in one process, until it quits.
//
//   return cli::RunApp(false, env, cli::DefaultAppControl(env));   // "run"
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/env/env.h"

namespace agent {
class Model;
}

namespace cli {

// The control channel as the app uses it. Listen takes the single-instance
// lock and the socket; an error whose text is "already running" means
// another app holds the lock. Serve blocks until Close.
struct AppControl {
  std::function<base::Error()> Listen;
  std::function<void(agent::Model& model, std::function<void()> quit)> Serve;
  std::function<void()> Close;
};

struct AppHooks {
  // The start-up addition (no name, approval page in the browser).
  std::function<base::Error(agent::Model&)> AddToAccount;
  // Shows a balloon by the tray icon; called on a task of its own.
  std::function<void(const std::string& title, const std::string& text)> Notify;
  bool Interactive = true;
  bool Windowed = false;
  // Shows a message box titled with the display name (windowed build).
  std::function<void(const std::string& text)> Message;
};

// Returns the exit code: 0 after a quit or when another app runs, 1 when the
// control socket can't be opened.
int RunApp(bool startedNoArgs, const env::Environment& e, AppControl control, AppHooks hooks);

}  // namespace cli
