/*
 * Frames data behind a readable prefix, scope and length, masks the bytes with XOR, and undoes
 * this on opening. Protect picks the scope from the flags; Unprotect takes it from the sealed text
 * and merely records its flags. Both count the call before a scripted error can end it.
 */
#include "internal/platform/dataprotect/fake_dataprotect.h"

#include "internal/base/format.h"

namespace platform::dataprotect {

namespace {
constexpr std::string_view kMagic = "FAKEDP|";
}

base::Result<std::string> FakeProtector::Protect(std::string_view data, uint32_t flags) {
  protects++;
  lastFlags = flags;
  if (failProtect) return failProtect;
  std::string scope = (flags & kLocalMachine) ? "M:" + computer_ : "U:" + account_;
  std::string body(data);
  for (char& c : body) c ^= 0x5A;
  // With account "user", sealing "hi" without kLocalMachine gives FAKEDP|U:user|2|23, as 'h'
  // (0x68) ^ 0x5A is '2' and 'i' becomes '3'.
  return std::string(kMagic) + scope + "|" + std::to_string(body.size()) + "|" + body;
}

base::Result<std::string> FakeProtector::Unprotect(std::string_view sealed, uint32_t flags) {
  unprotects++;
  lastFlags = flags;
  if (failUnprotect) return failUnprotect;
  if (sealed.substr(0, kMagic.size()) != kMagic) return base::Errorf("%w: not sealed data", ErrCannotOpen);
  sealed.remove_prefix(kMagic.size());
  size_t bar = sealed.find('|');
  if (bar == std::string_view::npos) return base::Errorf("%w: not sealed data", ErrCannotOpen);
  std::string_view scope = sealed.substr(0, bar);
  if (scope != "M:" + computer_ && scope != "U:" + account_)
    return base::Errorf("%w: sealed by another %s", ErrCannotOpen,
                        scope.substr(0, 1) == "M" ? "computer" : "account");
  sealed.remove_prefix(bar + 1);
  bar = sealed.find('|');
  // A missing bar yields an empty body here, and the next check rejects it.
  std::string body(sealed.substr(bar == std::string_view::npos ? sealed.size() : bar + 1));
  if (bar == std::string_view::npos || std::string(sealed.substr(0, bar)) != std::to_string(body.size()))
    return base::Errorf("%w: the data is damaged", ErrCannotOpen);
  for (char& c : body) c ^= 0x5A;
  return body;
}

}  // namespace platform::dataprotect
