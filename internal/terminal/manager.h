// The console table of this computer: up to eight consoles, each the user's
// shell in a pseudo console, kept for later sessions with their recent
// output. Connect gives one browser session's Connection, which runs the
// terminal messages of the session's terminal channel.
//
//   std::shared_ptr<terminal::Manager> consoles = terminal::NewManager(terminal::DefaultOpener());
//   consoles->SetAllowed(true);
//   auto conn = consoles->Connect({sessionID, send, signal, busy});
//   conn->Handle(base::Json{{"type", "terminal.open"}, {"cols", 80}, {"rows", 24}});
//
// Closing a console (terminal.close, StopAll, the switch turned off) runs on
// the table's own closing thread: no caller waits for a process to end.
// Dropping the last reference to the table closes every console and waits.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/platform/console/process.h"
#include "internal/terminal/terminal.h"

namespace terminal {

inline constexpr size_t kMaxConsoles = 8;

// Starts a console process of cols x rows cells.
using Opener = std::function<base::Result<std::unique_ptr<platform::console::Process>>(int cols, int rows)>;

// The user's shell (platform::console::OpenProcess).
Opener DefaultOpener();

// An empty table with the switch off.
std::shared_ptr<Manager> NewManager(Opener open);

}  // namespace terminal
