// The update state file read back: the `update` command's view of what the
// updater (and apply-update) last wrote with datafolders::writeUpdateState.
// The file is outside input here: bounded, typed, and anything that doesn't
// fit reads as no state at all.
//
//   datafolders::UpdateState s = readUpdateState(updateStatePath(e));
//   std::string line = describeUpdate(s, {e.AppName, vendorWebsite()});
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/datafolders/update_state.h"
#include "internal/env/env.h"

namespace autoupdate {

// The file may be this large, and a text in it this long.
inline constexpr size_t kMaxStateFileBytes = 256 * 1024;
inline constexpr size_t kMaxStateTextBytes = 64 * 1024;

// RFC 3339 with up to nine fractional digits and an offset (or "Z"), the
// form base::FormatLocalRFC3339 writes.
std::optional<base::WallTime> parseTimestamp(std::string_view text);

std::optional<datafolders::UpdateState> decodeUpdateState(std::string_view text);

// ConfigDir/system/update.json.
std::string updateStatePath(const env::Environment& e);

// A missing or unreadable file gives an empty state with the zero time.
datafolders::UpdateState readUpdateState(const std::string& path);

// `text` cut to at most `limit` bytes at a character boundary.
std::string_view cutText(std::string_view text, size_t limit);

// The names the sentences use: the display name and the vendor's web site.
struct Names {
  std::string displayName;
  std::string website;
};

// The sentence `update` prints for a state.
std::string describeUpdate(const datafolders::UpdateState& s, const Names& names);

}  // namespace autoupdate
