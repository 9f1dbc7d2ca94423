/*
 * Turns one step of an update into a compact JSON object and passes it to the data folders to
 * replace the state file.
 */
#include "internal/datafolders/update_state.h"

#include "internal/base/json.h"
#include "internal/base/time_format.h"

namespace datafolders {

std::string encodeUpdateState(const UpdateState& s) {
  base::Json j = base::Json::object();
  j["state"] = s.State;
  // A missing key, not an empty string, tells a reader there is no version or error.
  if (!s.Version.empty()) j["version"] = s.Version;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["checked"] = base::FormatLocalRFC3339(s.Checked);
  return base::DumpCompact(j);
}

void writeUpdateState(DataFolders* folders, const std::string& state, const std::string& version,
                      const std::string& error, base::WallTime at) {
  if (folders == nullptr) return;
  (void)folders->replace("system", kUpdateStateFile, encodeUpdateState({state, version, error, at}));
}

}  // namespace datafolders
