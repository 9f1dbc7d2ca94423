// Small helpers of the command line and the app start-up.
//
//   if (args.size() != 2) fail("Use: %s verify CODE", e.dir);
//   if (!confirm("Remove this computer?")) return 0;
#pragma once

#include <iostream>
#include <string>

#include "internal/base/format.h"
#include "internal/platform/console/console.h"
#include "internal/platform/session/session.h"
#include "internal/platform/shell/shell.h"

namespace tavilo {

// Writes `text` and a line feed to standard error and ends the process with
// exit code 1. Safe from several threads at once: the first caller writes
// and exits, later ones wait for the end.
[[noreturn]] void failText(std::string_view text);

template <class... A>
[[noreturn]] void fail(std::string_view format, const A&... args) {
  failText(base::Sprintf(format, args...));
}

// True when the process's session can be read and is not session 0.
bool interactive(platform::session::Session& s = platform::session::Default());

// True when interactive and SSH_CONNECTION is unset or empty: a browser
// opened now appears in front of the person who typed the command.
bool onScreen(platform::session::Session& s = platform::session::Default());

// Opens `url` in the browser; on failure says so on standard error.
void openInBrowser(const std::string& url, platform::shell::Shell& shell = platform::shell::Default());

// Asks `question` with " [y/N] " and returns true only for "y" or "yes" (any
// case, blanks trimmed). When standard input is not a console it does not
// ask and returns true.
bool confirm(const std::string& question, platform::console::Console& console = platform::console::Default(),
             std::istream& in = std::cin, std::ostream& out = std::cout);

}  // namespace tavilo
