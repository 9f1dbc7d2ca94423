// Who besides root and the service's own account may use the broker's
// control socket: the installed owner, whose service tray turns its menu
// into requests to the broker.
//
//   RETURN_IF_ERROR(openToOtherAccounts(listener->Addr()));
//   agent::Serve(*listener, {loop, control, quit, installedOwnerPeer(ownerSidPath(e))});
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace hostservice {

// The longest owner.sid read; a longer file names nobody.
inline constexpr size_t kMaxOwnerSidBytes = 256;

// True for the uid whose account SID is exactly the bytes of the owner
// file. The file is read on every call, so an installation for another
// owner takes effect at the next connection; a missing, oversized or
// linked file admits nobody.
std::function<bool(uid_t)> installedOwnerPeer(std::string ownerSidPath);

// Lets every local account connect to the socket file; the server's peer
// check then decides whom it answers.
base::Error openToOtherAccounts(const std::string& socketPath);

}  // namespace hostservice
