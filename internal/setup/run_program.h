// Starting the agent's programs from setup: hidden with the output captured
// (install-system, handoff-system), or detached (the windowed build).
//
//   setup::RunOutcome r = setup::RunHidden({exe, "handoff-system"});
//   if (r.err) show(r.output);
#pragma once

#include <string>
#include <vector>

#include "internal/setup/setup.h"

namespace setup {

// Runs argv[0] (a path) with the rest, standard input from /dev/null and
// standard output and error into one pipe, and waits for it. The output past
// kMaxCapturedOutput is read and dropped, so the program never blocks on a
// full pipe. A non-zero exit is "exit status N".
RunOutcome RunHidden(const std::vector<std::string>& argv);

// Starts argv[0] in a session of its own and does not wait for it; only a
// failed start is an error.
base::Error StartDetached(const std::vector<std::string>& argv);

}  // namespace setup
