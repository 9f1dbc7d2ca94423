// What both backings share: the errors and the session numbers.
#include "internal/platform/wts/wts.h"

#include <charconv>

namespace platform::wts {

const base::Error ErrAccessDenied = base::Error::New("Access is denied.");
const base::Error ErrNoToken = base::Error::New("An attempt was made to reference a token that does not exist.");
const base::Error ErrNoSuchSession = base::Error::New("The specified session does not exist.");
const base::Error ErrFileNotFound = base::Error::New("The system cannot find the file specified.");
const base::Error ErrInvalidParameter = base::Error::New("The parameter is incorrect.");

std::optional<uint32_t> SessionNumber(std::string_view id) {
  uint32_t base = 0;
  if (!id.empty() && id[0] == 'c') {
    base = 0x40000000;
    id.remove_prefix(1);
  }
  // Checked once the prefix is gone, so a bare "c" fails here too. No leading zero: "01" would
  // share a number with "1", and 0 belongs to the services. Nine digits can't overflow uint32_t.
  if (id.empty() || id.size() > 9 || id[0] == '0') return std::nullopt;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // from_chars stops at a non-digit without an error: "3a" yields 3 and fails only by where it
  // ended.
  if (ec != std::errc() || end != id.data() + id.size() || n >= 0x40000000) return std::nullopt;
  return base + n;
}

}  // namespace platform::wts
