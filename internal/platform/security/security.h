// Owners and access rules of open files and folders, shaped like
// GetSecurityInfo / SetKernelObjectSecurity on a handle.
//
//   ASSIGN_OR_RETURN(std::string owner, platform::security::Default().Owner(fd));
//   RETURN_IF_ERROR(platform::security::Default().SetDacl(fd, descriptor));
//
// On Linux the owner is the file's uid as a SID (see SidOfUid) and the DACL
// is kept as SDDL text in the extended attribute "user.tavilo.sd". What the
// kernel enforces is the DACL turned into a POSIX access ACL: each account
// with a uid (UidOfSid) gets the read, write and execute bits its entries
// allow, others what Everyone is allowed. Inheritance is not enforced: a
// file made later in a folder gets only the mode it is created with.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/security/sddl.h"

namespace platform::security {

// uid 0 is LocalSystem; any other uid u is the account "S-1-5-21-0-0-0-<u>".
std::string SidOfUid(uid_t uid);
// The account a SID stands for here: LocalSystem and Administrators are
// root, LocalService is LocalServiceUid(), "S-1-5-21-0-0-0-<u>" is u;
// nothing for any other SID.
std::optional<uid_t> UidOfSid(std::string_view sid);
// The uid a service manager run as root runs LocalService's services as:
// "nobody", whichever account asks (the owner helper gives the broker its
// files' rules). One run as another account runs them as itself, the
// owner of whatever they make.
uid_t LocalServiceUid();

// The DACL a folder's DACL passes on to a file made in it: its entries
// that objects inherit, without their inherit flags and marked inherited.
// Windows applies it as the file is created; on Linux the maker of a file
// that others must reach applies it (SetDacl). No DACL (hasDacl false)
// when the folder passes nothing on to files.
Descriptor InheritedByFile(const Descriptor& folder);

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
