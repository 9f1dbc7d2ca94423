// Finding the calling user's signed-in graphical session through logind,
// and its display and bus address from the environment of its processes.
#pragma once

#include <sys/types.h>

#include "internal/platform/session/session.h"

namespace platform::session {

base::Result<DesktopSession> FindDesktop(const LinuxOptions& options);

// The desktop variables (DesktopSession::env) of the first process of `uid`
// in the logind session `id` that has a display; empty when none has.
std::map<std::string, std::string> SessionEnvironment(const std::string& procRoot, uid_t uid, const std::string& id);

}  // namespace platform::session
