// Linux stand-in: a process with a graphical or login session (DISPLAY,
// WAYLAND_DISPLAY or XDG_SESSION_ID set) is in user session 1; anything
// else, such as a system service, is in session 0.
#include <cstdlib>

#include "internal/platform/session/session.h"

namespace platform::session {
namespace {

bool isSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

class LinuxSession : public Session {
 public:
  base::Result<uint32_t> ProcessSessionId() const override {
    if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("XDG_SESSION_ID")) return uint32_t{1};
    return uint32_t{0};
  }
};

}  // namespace

Session& Default() {
  static LinuxSession s;
  return s;
}

}  // namespace platform::session
