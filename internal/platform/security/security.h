// Owners and access rules of open files and folders, shaped like
// GetSecurityInfo / SetKernelObjectSecurity on a handle.
//
//   ASSIGN_OR_RETURN(std::string owner, platform::security::Default().Owner(fd));
//   RETURN_IF_ERROR(platform::security::Default().SetDacl(fd, descriptor));
//
// On Linux the owner is the file's uid as a SID (see SidOfUid) and the DACL
// is kept as SDDL text in the extended attribute "user.tavilo.sd"; the kernel
// enforces only the file's mode.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"
#include "internal/platform/security/sddl.h"

namespace platform::security {

// uid 0 is LocalSystem; any other uid u is the account "S-1-5-21-0-0-0-<u>".
std::string SidOfUid(uid_t uid);

class Security {
 public:
  virtual ~Security() = default;
  virtual base::Result<std::string> Owner(int fd) = 0;
  // The DACL set on the object; a descriptor without one (hasDacl false)
  // when none was set.
  virtual base::Result<Descriptor> Dacl(int fd) = 0;
  // Replaces the object's DACL and its flags with `d`'s; the owner stays.
  virtual base::Error SetDacl(int fd, const Descriptor& d) = 0;
};

Security& Default();

}  // namespace platform::security
