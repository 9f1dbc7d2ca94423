// Finding the calling user's signed-in graphical session through logind,
// and its display and bus address from the environment of its processes.
#pragma once

#include "internal/platform/session/session.h"

namespace platform::session {

base::Result<DesktopSession> FindDesktop(const LinuxOptions& options);

}  // namespace platform::session
