// Linux stand-in: a process whose effective user is root counts as elevated,
// since a console started from it would be a root shell.
#include <unistd.h>

#include "internal/platform/token/token.h"

namespace platform::token {
namespace {

class LinuxToken : public Token {
 public:
  base::Result<bool> Elevated() const override { return geteuid() == 0; }
};

}  // namespace

Token& Default() {
  static LinuxToken t;
  return t;
}

}  // namespace platform::token
