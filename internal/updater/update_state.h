// The update state file, update.json in the data folder's `system`
// subfolder: what the updater (and apply-update) last did, for the
// `update` command to print. It is only ever replaced whole, by a rename,
// so a reader sees one write or the next; read back, it is outside input.
//
//   writeUpdateState(folders, "ready", "0.1.50", "", clock.WallNow());
//   UpdateState s = readUpdateState(updateStatePath(e));
//   std::string line = describeUpdate(s, names);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/env/env.h"

namespace datafolders {
class DataFolders;
}

namespace updater {

// The moment of a write: the wall time with its local offset in minutes.
struct Timestamp {
  std::chrono::system_clock::time_point time{};  // the zero time when never written
  int offsetMinutes = 0;
  bool operator==(const Timestamp&) const = default;
};

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and
// the offset, "Z" when it is zero.
std::string formatTimestamp(const Timestamp& t);
std::optional<Timestamp> parseTimestamp(std::string_view text);
// `t` with the local offset of that moment.
Timestamp localTimestamp(std::chrono::system_clock::time_point t);

struct UpdateState {
  std::string State;
  std::string Version;  // "" when left out
  std::string Error;    // "" when left out
  Timestamp Checked;
};

// The file may be this large, and a text in it this long; a larger one
// reads as no state at all.
inline constexpr size_t kMaxStateFileBytes = 16 * 1024;
inline constexpr size_t kMaxStateTextBytes = 4096;

std::string encodeUpdateState(const UpdateState& s);
// Anything that isn't an object of the right member types within the
// bounds gives nothing.
std::optional<UpdateState> decodeUpdateState(std::string_view text);

// ConfigDir/system/update.json.
std::string updateStatePath(const env::Environment& e);

// Replaces update.json through the held folders (update.json.tmp, then a
// rename). Nothing is written without folders, and a failure is dropped:
// the previous file stays whole. The error text is cut to
// kMaxStateTextBytes, so it always reads back.
void writeUpdateState(datafolders::DataFolders* folders, std::string_view state, std::string_view version,
                      std::string_view error, std::chrono::system_clock::time_point now);

// A missing or unreadable file gives an empty state with the zero time.
UpdateState readUpdateState(const std::string& path);

// The names the sentences use: the display name and the vendor's web site.
struct Names {
  std::string displayName;
  std::string website;
};
// The sentence `update` prints for a state.
std::string describeUpdate(const UpdateState& s, const Names& names);

}  // namespace updater
