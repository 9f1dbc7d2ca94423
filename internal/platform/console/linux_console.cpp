// Linux stand-in: a terminal (tty or pty) is a console.
#include <unistd.h>

#include "internal/platform/console/console.h"

namespace platform::console {
namespace {

class LinuxConsole : public Console {
 public:
  bool StdinIsConsole() const override { return isatty(STDIN_FILENO) == 1; }
};

}  // namespace

Console& Default() {
  static LinuxConsole c;
  return c;
}

}  // namespace platform::console
