// The Windows session of this process: 0 is the services' session, any
// other number a signed-in user's. Also its lock state, and the signed-in
// user's desktop that a process outside it can start a program on.
//
//   auto id = platform::session::Default().ProcessSessionId();
//   bool interactive = id.ok() && *id != 0;
//   if (platform::session::Default().Locked()) ... the lock screen shows ...
//
// The Linux backing asks systemd-logind on the system bus: the lock state
// is the LockedHint of this process's session, followed as it changes;
// without a logind session, the screen saver's active state on the session
// bus (org.freedesktop.ScreenSaver) stands in for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace platform::session {

// A signed-in user's graphical session: what puts a program on its desktop.
struct DesktopSession {
  std::string id;  // the session's name ("3", "c2")
  // DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS,
  // XDG_RUNTIME_DIR, XDG_SESSION_ID, XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP:
  // those the session has.
  std::map<std::string, std::string> env;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual base::Result<uint32_t> ProcessSessionId() const = 0;
  // Whether this process's session reads locked now. Cheap: the backing
  // keeps the value current on a thread of its own; false while unknown.
  virtual bool Locked() = 0;
  // The calling user's signed-in graphical session, the active one first;
  // an error that names what is missing when there is none. Blocks for at
  // most a few seconds.
  virtual base::Result<DesktopSession> SignedInDesktop() = 0;
};

struct LinuxOptions {
  std::string systemBus;   // the D-Bus address where logind is; empty: the system bus
  std::string sessionBus;  // where the screen saver is; empty: $DBUS_SESSION_BUS_ADDRESS
  std::string procRoot = "/proc";  // where the processes of a desktop are read
};

// The process's session: a graphical one (DISPLAY, WAYLAND_DISPLAY, or
// XDG_SESSION_TYPE x11, wayland or mir) is user session 1; anything else,
// such as a service or a remote text shell, is session 0.
std::unique_ptr<Session> NewLinuxSession(LinuxOptions options = {});
// The process's backing; lives for the whole program.
Session& Default();

}  // namespace platform::session
