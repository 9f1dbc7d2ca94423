#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/security/security.h"

namespace platform::security {

namespace {

constexpr const char* kAttribute = "user.tavilo.sd";

base::Error errnoError(const char* what) { return base::Error::New(std::string(what) + ": " + std::strerror(errno)); }

class LinuxSecurity final : public Security {
 public:
  base::Result<std::string> Owner(int fd) override {
    struct stat st;
    if (fstat(fd, &st) != 0) return errnoError("read the owner");
    return SidOfUid(st.st_uid);
  }

  base::Result<Descriptor> Dacl(int fd) override {
    char buf[kMaxSddlBytes + 1];
    ssize_t n = fgetxattr(fd, kAttribute, buf, sizeof buf);
    if (n < 0) {
      if (errno == ENODATA) return Descriptor{};
      if (errno == ERANGE) return base::Error::New("the security descriptor is too long");
      return errnoError("read the security descriptor");
    }
    ASSIGN_OR_RETURN(Descriptor d, ParseSddl(std::string_view(buf, static_cast<size_t>(n))));
    d.owner.clear();
    d.group.clear();
    return d;
  }

  base::Error SetDacl(int fd, const Descriptor& d) override {
    Descriptor dacl = d;
    dacl.owner.clear();
    dacl.group.clear();
    dacl.hasDacl = true;
    std::string text = FormatSddl(dacl);
    if (fsetxattr(fd, kAttribute, text.data(), text.size(), 0) != 0) return errnoError("write the security descriptor");
    return {};
  }
};

}  // namespace

std::string SidOfUid(uid_t uid) {
  if (uid == 0) return std::string(kLocalSystem);
  return "S-1-5-21-0-0-0-" + std::to_string(uid);
}

Security& Default() {
  static LinuxSecurity security;
  return security;
}

}  // namespace platform::security
