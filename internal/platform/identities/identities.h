// Who the process runs as: its user's SID, whether it is elevated, and
// whether an account belongs to the administrators group, shaped like the
// token queries (TokenUser, TokenElevation) and CheckTokenMembership.
//
//   if (!*platform::identities::Default().Elevated()) return ErrNeedsAdmin;
//   std::string owner = platform::identities::Default().UserSid();
//
// On Linux the SIDs are those of platform::security::SidOfUid; elevated is
// effective uid 0, and the administrators are root and the members of the
// "sudo", "wheel" and "admin" groups.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace platform::identities {

class Identities {
 public:
  virtual ~Identities() = default;
  virtual std::string UserSid() = 0;
  virtual base::Result<bool> Elevated() = 0;
  // False for a SID that names no account of this machine.
  virtual base::Result<bool> IsAdministrator(const std::string& sid) = 0;
};

Identities& Default();

}  // namespace platform::identities
