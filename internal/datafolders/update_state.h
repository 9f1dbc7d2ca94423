// The update state file, "update.json" in the data folder's `system`
// subfolder: the updater of the host service and `apply-update` record each
// step of an update there, and the `update` command reads it.
//
//   datafolders::writeUpdateState(folders.get(), "rolledBack", "0.1.50", "the broker answered as ...",
//                                 clock.WallNow());
//
// The file is only ever replaced whole (written to "update.json.tmp", then
// renamed), so a reader sees the old record or the new one.
#pragma once

#include <string>

#include "internal/base/clock.h"
#include "internal/datafolders/data_folders.h"

namespace datafolders {

inline constexpr char kUpdateStateFile[] = "update.json";

struct UpdateState {
  std::string State;
  std::string Version;  // left out when empty
  std::string Error;    // left out when empty
  base::WallTime Checked{};
};

// {"state":..,"version":..,"error":..,"checked":"<local RFC 3339>"}
std::string encodeUpdateState(const UpdateState& s);

// Replaces update.json through the held folders; with no folders held, or on
// any failure, nothing is written and nothing is reported.
void writeUpdateState(DataFolders* folders, const std::string& state, const std::string& version,
                      const std::string& error, base::WallTime at);

}  // namespace datafolders
