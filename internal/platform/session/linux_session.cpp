/*
 * Joins three sources behind Session: the id is worked out from the environment at each call and
 * the desktop is searched for afresh each time, while the lock watch is started once and kept.
 */
#include <cstdlib>
#include <mutex>

#include "internal/platform/session/linux_desktop.h"
#include "internal/platform/session/linux_lock_watch.h"
#include "internal/platform/session/session.h"

namespace platform::session {
namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable reads the same as one set to nothing.
  return v ? v : "";
}

class LinuxSession : public Session {
 public:
  explicit LinuxSession(LinuxOptions o) : opts_(std::move(o)) {}

  base::Result<uint32_t> ProcessSessionId() const override {
    if (!variable("DISPLAY").empty() || !variable("WAYLAND_DISPLAY").empty()) return uint32_t{1};
    std::string type = variable("XDG_SESSION_TYPE");
    if (type == "x11" || type == "wayland" || type == "mir") return uint32_t{1};
    return uint32_t{0};
  }

  bool Locked() override {
    // Started on first use: a program that never asks runs no watch thread.
    std::call_once(started_, [this] {
      // XDG_SESSION_ID is read at this moment, so a later change of the variable doesn't move the
      // watch to another session. Concurrent first callers wait here until watch_ is set.
      watch_ = std::make_unique<LockWatch>(opts_.systemBus, opts_.sessionBus, variable("XDG_SESSION_ID"));
    });
    // Just after the start this can be false for a locked session, as the watch thread may not
    // have read the state yet.
    return watch_->Locked();
  }

  base::Result<DesktopSession> SignedInDesktop() override { return FindDesktop(opts_); }

 private:
  const LinuxOptions opts_;
  std::once_flag started_;
  std::unique_ptr<LockWatch> watch_;  // set once by started_
};

}  // namespace

std::unique_ptr<Session> NewLinuxSession(LinuxOptions options) {
  return std::make_unique<LinuxSession>(std::move(options));
}

Session& Default() {
  static Session* s = NewLinuxSession().release();  // never destroyed: used until the process ends
  return *s;
}

}  // namespace platform::session
