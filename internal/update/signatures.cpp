/*
 * Decides whether an unpacked release folder carries acceptable code signatures. RequireSigned
 * lists the folder, hands each program's path to the caller's verify operation and passes the
 * resulting SignatureInfo to CheckPublisher, stopping at the first failure. VerifyAuthenticode
 * fits as that operation: it judges the signature itself, while name, root and timestamp are left
 * to CheckPublisher.
 */
#include "internal/update/signatures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/base/format.h"
#include "internal/update/archive.h"

namespace update {

namespace authenticode = platform::authenticode;

const base::Error ErrSignedBySomeoneElse = base::Error::New("it is signed by someone else");
const base::Error ErrForeignRoot =
    base::Error::New("its signature doesn't come from Microsoft's identity-verified code signing");
const base::Error ErrNoTimestamp = base::Error::New("its signature has no timestamp");

base::Result<SignatureInfo> VerifyAuthenticode(const std::string& path, authenticode::Verifier& verifier) {
  auto first = verifier.Verify(path, true);
  // Only the two revocation errors lead to a second run; a bad signature is returned from the
  // first.
  if (!first.ok() && (base::Is(first.error(), authenticode::ErrRevocationFailure) ||
                      base::Is(first.error(), authenticode::ErrRevocationOffline))) {
    return verifier.Verify(path, false);
  }
  return first;
}

base::Result<SignatureInfo> VerifyAuthenticode(const std::string& path) {
  return VerifyAuthenticode(path, authenticode::Default());
}

base::Error CheckPublisher(const SignatureInfo& info, const Trust& trust) {
  const auto& subject = info.subject;
  // The size test comes before the index, so a subject without organisations is refused rather
  // than read past its end.
  if (subject.commonName != trust.publisher || subject.organizations.size() != 1 ||
      subject.organizations[0] != trust.publisher) {
    return base::Errorf("%w (%s)", ErrSignedBySomeoneElse,
                        subject.commonName.empty() ? subject.text : subject.commonName);
  }
  static const char* digits = "0123456789abcdef";
  std::string root;
  // High half first, in lower case: the byte 0xA3 becomes "a3". The pin is compared as text, so it
  // must be lower-case hex too.
  for (uint8_t b : info.rootSha256) {
    root += digits[b >> 4];
    root += digits[b & 15];
  }
  if (root != trust.pinnedRoot) return ErrForeignRoot;
  if (!info.timestamped) return ErrNoTimestamp;
  return {};
}

base::Error RequireSigned(const std::string& folder, const VerifyOperation& verify, const Trust& trust) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return base::Error::New("open " + folder + ": " + std::strerror(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) return base::Error::New("read " + folder + ": " + std::strerror(errno));
  // Directory order is arbitrary; sorting makes the reported program predictable.
  std::sort(names.begin(), names.end());

  int counted = 0;
  for (const std::string& name : names) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    if (ext != ".exe" && ext != ".dll") continue;
    struct stat st;
    // Looks at the entry itself, so a link or folder named like a program is refused before verify
    // sees it.
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return base::Errorf("%s isn't a file", name);
    }
    auto info = verify(folder + "/" + name);
    base::Error err = info.ok() ? CheckPublisher(*info, trust) : info.error();
    if (err) return base::Errorf("%s isn't signed by %s: %w", name, trust.publisher, err);
    ++counted;
  }
  if (counted == 0) return base::Errorf("%w: no programs", ErrMismatch);
  return {};
}

// The match is exact, so "Local" or an empty name still requires signatures.
bool SignaturesRequired(std::string_view environmentName) { return environmentName != "local"; }

}  // namespace update
