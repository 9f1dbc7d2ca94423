/*
 * Answers identity questions from the Linux user and group databases: the real uid names the user,
 * the effective uid decides elevation, and an account SID is turned back into a uid whose groups
 * are compared with the administrators' groups. The one shared object has no fields, so calls do
 * not depend on each other.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "internal/platform/identities/identities.h"
#include "internal/platform/security/security.h"

namespace platform::identities {

namespace {

constexpr std::string_view kAccountPrefix = "S-1-5-21-0-0-0-";
constexpr const char* kAdminGroups[] = {"sudo", "wheel", "admin"};

class LinuxIdentities final : public Identities {
 public:
  std::string UserSid() override { return security::SidOfUid(getuid()); }
  base::Result<bool> Elevated() override { return geteuid() == 0; }

  base::Result<bool> IsAdministrator(const std::string& sid) override {
    if (sid == security::kLocalSystem || sid == security::kAdministrators) return true;
    if (sid.rfind(kAccountPrefix, 0) != 0) return false;
    uid_t uid = 0;
    std::string_view digits = std::string_view(sid).substr(kAccountPrefix.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    // Both checks are needed: from_chars stops at a non-digit without an error, so "12x" gives 12
    // with end short of the text, while a number too large for uid_t sets ec.
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    std::vector<char> buf(16384);
    passwd pw, *found = nullptr;
    // pw.pw_name points into buf, so buf must outlive the getgrouplist calls.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // A return of -1 means the array is too small and count now holds the size needed: an account
    // in 70 groups fails with 64 slots and fits on the second call.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return base::Error::New("read the groups");
    }
    // Cuts off the unused slots, whose zeros would otherwise match a group with gid 0.
    groups.resize(static_cast<size_t>(count));
    for (const char* name : kAdminGroups) {
      std::vector<char> gbuf(16384);
      group gr, *g = nullptr;
      if (getgrnam_r(name, &gr, gbuf.data(), gbuf.size(), &g) != 0 || g == nullptr) continue;
      for (gid_t gid : groups) {
        if (gid == g->gr_gid) return true;
      }
    }
    return false;
  }
};

}  // namespace

Identities& Default() {
  static LinuxIdentities identities;
  return identities;
}

}  // namespace platform::identities
