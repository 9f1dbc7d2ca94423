/*
 * Recognises the installed owner by comparing the owner file's bytes with the SID of the
 * connecting uid, and gives the socket file the mode that lets other accounts connect.
 */
#include "internal/hostservice/broker_peers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/platform/security/security.h"

namespace hostservice {

std::function<bool(uid_t)> installedOwnerPeer(std::string ownerSidPath) {
  return [path = std::move(ownerSidPath)](uid_t uid) {
    base::Result<std::string> sid = base::ReadFileNoFollow(path, kMaxOwnerSidBytes);
    if (!sid.ok() || sid->empty()) return false;
    // An exact match, so even a line break after the SID refuses.
    return *sid == platform::security::SidOfUid(uid);
  };
}

base::Error openToOtherAccounts(const std::string& socketPath) {
  if (chmod(socketPath.c_str(), 0666) != 0) {
    return base::Errorf("couldn't open %s to the installed owner: %s", socketPath, std::strerror(errno));
  }
  return {};
}

}  // namespace hostservice
