// The `update` command: asks the host service for a check now and prints
// its outcome.
#include "cmd/tavilo/commands.h"
#include "internal/autoupdate/update_command.h"

#include <cstdio>
#include <cstdlib>

namespace tavilo {

void checkForUpdates(const env::Environment& e) {
  int code = autoupdate::checkForUpdates(e, {});
  if (code != 0) {
    std::fflush(stdout);
    std::exit(code);
  }
}

}  // namespace tavilo
