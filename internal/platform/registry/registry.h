// The registry values the installation, removal and setup read and write,
// shaped like RegCreateKeyEx / RegSetValueEx / RegQueryValueEx /
// RegDeleteTree: typed values under keys of a hive, key names compared
// ignoring case.
//
//   auto& reg = platform::registry::Default();
//   RETURN_IF_ERROR(reg.SetString(Hive::kLocalMachine, env.UninstallKey(), "DisplayVersion", "0.2.0"));
//   auto v = reg.GetString(Hive::kLocalMachine, env.UninstallKey(), "DisplayVersion");  // ErrNotFound when absent
//
// On Linux each hive is a JSON file in the Windows folder's
// "System32/config" (HKLM as "SOFTWARE.json", HKCU as "user-<uid>.json"),
// replaced whole by write-then-rename under a lock. A string is REG_SZ, a
// number REG_DWORD, {"qword": N} REG_QWORD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace platform::registry {

enum class Hive { kLocalMachine, kCurrentUser };

extern const base::Error ErrNotFound;      // ERROR_FILE_NOT_FOUND
extern const base::Error ErrAccessDenied;  // ERROR_ACCESS_DENIED
extern const base::Error ErrWrongType;     // the value has another type

// Bounds of what a hive file may hold.
inline constexpr size_t kMaxHiveBytes = 4 << 20;
inline constexpr size_t kMaxNameBytes = 512;
inline constexpr size_t kMaxDataBytes = 64 * 1024;

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key (and its parents) as needed.
  virtual base::Error SetString(Hive hive, std::string_view key, std::string_view name, std::string_view data) = 0;
  virtual base::Error SetDword(Hive hive, std::string_view key, std::string_view name, uint32_t data) = 0;
  virtual base::Result<std::string> GetString(Hive hive, std::string_view key, std::string_view name) = 0;
  virtual base::Error SetQword(Hive hive, std::string_view key, std::string_view name, uint64_t data) = 0;
  virtual base::Result<uint32_t> GetDword(Hive hive, std::string_view key, std::string_view name) = 0;
  // A DWORD or a QWORD, as RegGetValue with RRF_RT_QWORD | RRF_RT_DWORD
  // reads it; a string is ErrWrongType.
  virtual base::Result<uint64_t> GetInteger(Hive hive, std::string_view key, std::string_view name) = 0;
  // A missing value or key is ErrNotFound.
  virtual base::Error DeleteValue(Hive hive, std::string_view key, std::string_view name) = 0;
  // The key and every key under it; a missing key is ErrNotFound.
  virtual base::Error DeleteTree(Hive hive, std::string_view key) = 0;
};

Registry& Default();

}  // namespace platform::registry
