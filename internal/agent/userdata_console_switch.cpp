/*
 * Keeps one boolean in a small JSON file under the user's LOCALAPPDATA, where any failure to read
 * it counts as off.
 */
#include "internal/agent/userdata_console_switch.h"

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/platform/folders/folders.h"

namespace agent {

namespace {
constexpr size_t kMaxSwitchFile = 4096;
}

std::string consoleSwitchPath(const env::Environment& e) {
  return base::JoinPath({platform::folders::Default().Variable("LOCALAPPDATA"), e.dir, "owner-consoles.json"});
}

bool LoadConsoleSwitch(const std::string& path) {
  auto text = base::ReadFileNoFollow(path, kMaxSwitchFile);
  if (!text.ok()) return false;
  auto j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return false;
  return base::GetBool(*j, "allowTerminal").value_or(false);
}

base::Error SaveConsoleSwitch(const std::string& path, bool on) {
  RETURN_IF_ERROR(base::MakeDirs(std::filesystem::path(path).parent_path().string()));
  // Built afresh, so any other key in an existing file is not carried over by a save;
  // allowTerminal is all that stays.
  base::Json j = base::Json::object();
  j["allowTerminal"] = on;
  return base::WriteFileAtomic(path, base::DumpIndented(j));
}

}  // namespace agent
