// The per-user app: the lock and control socket, the log, the loop, the
// model, the tray and the signals in one process, until it quits.
//
//   return cli::RunApp(false, env, cli::DefaultAppControl(env), hooks);   // "run"
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/agent/model_control.h"
#include "internal/base/error.h"
#include "internal/env/env.h"

namespace agent {
class Loop;
class Model;
}  // namespace agent

namespace platform::tray {
class Tray;
}

namespace cli {

// The control channel as the app uses it. Listen takes the single-instance
// lock and the socket; an error whose text is "already running" means
// another app holds the lock. Serve blocks until Close; `quit` is posted to
// the loop after an allowed "quit".
struct AppControl {
  std::function<base::Error()> Listen;
  std::function<void(agent::Loop& loop, agent::ControlModel& model, std::function<void()> quit)> Serve;
  std::function<void()> Close;
};

// The control socket of `e`'s configuration folder.
AppControl DefaultAppControl(const env::Environment& e);

struct AppHooks {
  // The model's enrolment and account operations; empty: AccountOpsOf.
  std::function<agent::AccountOps(agent::Model&)> Account;
  // The icon by the clock; empty or null: the app runs without a tray.
  std::function<std::unique_ptr<platform::tray::Tray>()> NewIcon;
  // Shows a balloon by the tray icon; called on a task of its own.
  std::function<void(const std::string& title, const std::string& text)> Notify;
  // Opens a URL in the browser (the tray's "Open Tavilo" item).
  std::function<void(const std::string& url)> OpenURL;
  bool Interactive = true;
  bool Windowed = false;
  // Shows a message box titled with the display name (windowed build).
  std::function<void(const std::string& text)> Message;
};

// Returns the exit code: 0 after a quit or when another app runs, 1 when the
// control socket can't be opened.
int RunApp(bool startedNoArgs, const env::Environment& e, AppControl control, AppHooks hooks);

}  // namespace cli
