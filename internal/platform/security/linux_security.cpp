#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "internal/platform/security/security.h"

namespace platform::security {

namespace {

constexpr const char* kAttribute = "user.tavilo.sd";
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr std::string_view kEveryone = "S-1-1-0";
constexpr std::string_view kAccountPrefix = "S-1-5-21-0-0-0-";

// The kernel's extended-attribute form of a POSIX ACL (little-endian).
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xffffffff;

// The rwx bits a file access mask allows.
uint16_t modeBits(uint32_t mask) {
  constexpr uint32_t kGenericAll = 0x10000000, kGenericExecute = 0x20000000, kGenericWrite = 0x40000000,
                     kGenericRead = 0x80000000;
  uint16_t bits = 0;
  if (mask & (0x1 | kGenericRead | kGenericAll)) bits |= 4;          // read data, list folder
  if (mask & (0x2 | 0x4 | kGenericWrite | kGenericAll)) bits |= 2;   // write or append, add entries
  if (mask & (0x20 | kGenericExecute | kGenericAll)) bits |= 1;      // execute, traverse
  return bits;
}

void put(std::string& out, uint16_t tag, uint16_t perm, uint32_t id) {
  uint8_t b[8] = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(perm),
                  static_cast<uint8_t>(perm >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                  static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}

// What the kernel enforces for the DACL: the owner keeps its mode bits, each
// other account the entries give a uid gets what its entries allow (deny
// entries win), everyone else what Everyone is allowed, and the file's group
// nothing. Entries that only pass on to children don't count.
std::string accessAcl(const Descriptor& d, const struct stat& st) {
  std::map<uid_t, uint16_t> allowed, denied;
  uint16_t other = 0, otherDenied = 0;
  for (const Ace& ace : d.dacl) {
    if (ace.flags & kInheritOnly) continue;
    uint16_t bits = modeBits(ace.mask);
    bool allow = ace.type == Ace::Type::kAllow;
    if (ace.sid == kEveryone) {
      (allow ? other : otherDenied) |= bits;
      continue;
    }
    std::optional<uid_t> uid = UidOfSid(ace.sid);
    if (!uid || *uid == st.st_uid) continue;
    (allow ? allowed : denied)[*uid] |= bits;
  }
  std::string out;
  uint32_t version = kAclVersion;
  out.append(reinterpret_cast<const char*>(&version), sizeof version);
  put(out, kUserObj, static_cast<uint16_t>((st.st_mode >> 6) & 7), kNoId);
  uint16_t mask = 0;
  for (auto [uid, bits] : allowed) {  // ordered by uid, as the kernel wants
    bits &= static_cast<uint16_t>(~(denied[uid] | otherDenied));
    put(out, kUser, bits, uid);
    mask |= bits;
  }
  put(out, kGroupObj, 0, kNoId);
  if (!allowed.empty()) put(out, kMask, mask, kNoId);
  put(out, kOther, static_cast<uint16_t>(other & ~otherDenied), kNoId);
  return out;
}

// Whether an account besides the owner may add entries to a folder without
// the right to delete what others put there (FILE_DELETE_CHILD): Linux
// lets whoever may write in a folder remove any entry of it, unless the
// folder is sticky, so such a folder must be: each then removes and renames
// only what it made.
bool needsSticky(const Descriptor& d, const struct stat& st) {
  constexpr uint32_t kDeleteChild = 0x40, kGenericAll = 0x10000000;
  for (const Ace& ace : d.dacl) {
    if ((ace.flags & kInheritOnly) || ace.type != Ace::Type::kAllow) continue;
    if (!(modeBits(ace.mask) & 2) || (ace.mask & (kDeleteChild | kGenericAll))) continue;
    if (ace.sid == kEveryone) return true;
    std::optional<uid_t> uid = UidOfSid(ace.sid);
    if (uid && *uid != st.st_uid) return true;
  }
  return false;
}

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
    struct stat st;
    if (fstat(fd, &st) != 0) return errnoError("read the owner");
    if (fsetxattr(fd, kAttribute, text.data(), text.size(), 0) != 0) return errnoError("write the security descriptor");
    // The sticky bit first: a chmod after the ACL would rewrite its mask
    // and its other entry from the mode.
    if (S_ISDIR(st.st_mode)) {
      mode_t mode = st.st_mode & 07777;
      mode_t want = needsSticky(dacl, st) ? (mode | S_ISVTX) : (mode & ~S_ISVTX);
      if (want != mode && fchmod(fd, want) != 0) return errnoError("apply the access rules");
    }
    std::string acl = accessAcl(dacl, st);
    if (fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) != 0) return errnoError("apply the access rules");
    return {};
  }
};

}  // namespace

Descriptor InheritedByFile(const Descriptor& folder) {
  Descriptor file;
  for (const Ace& ace : folder.dacl) {
    if (!(ace.flags & kObjectInherit)) continue;
    Ace a = ace;
    a.flags = kInherited;
    file.dacl.push_back(std::move(a));
  }
  file.hasDacl = !file.dacl.empty();
  return file;
}

std::string SidOfUid(uid_t uid) {
  if (uid == 0) return std::string(kLocalSystem);
  return "S-1-5-21-0-0-0-" + std::to_string(uid);
}

uid_t LocalServiceUid() {
  passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

std::optional<uid_t> UidOfSid(std::string_view sid) {
  if (sid == kLocalSystem || sid == kAdministrators) return 0;
  if (sid == kLocalService) return LocalServiceUid();
  if (!sid.starts_with(kAccountPrefix)) return std::nullopt;
  std::string_view digits = sid.substr(kAccountPrefix.size());
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint64_t uid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uid = uid * 10 + static_cast<uint64_t>(c - '0');
  }
  if (uid == 0 || uid >= kNoId) return std::nullopt;
  return static_cast<uid_t>(uid);
}

Security& Default() {
  static LinuxSecurity security;
  return security;
}

}  // namespace platform::security
