// The typed contents of one hive, for the backings of registry.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/platform/registry/registry.h"

namespace platform::registry {

struct Value {
  enum class Kind { kString, kDword, kQword };
  Kind kind = Kind::kString;
  std::string text;
  uint64_t number = 0;  // kDword (at most UINT32_MAX) and kQword
};
struct Key {
  std::map<std::string, Value> values;  // value names as given ("" is the default value)
};
using HiveData = std::map<std::string, Key>;  // by key name, lower-cased

std::string foldKey(std::string_view key);
base::Result<HiveData> ParseHive(std::string_view text);
std::string DumpHive(const HiveData& hive);

// DWORD or QWORD as an integer; ErrWrongType for a string.
base::Result<uint64_t> IntegerOf(const Value& v);

struct HiveOps {
  static base::Error SetValue(HiveData& hive, std::string_view key, std::string_view name, Value v);
  static base::Result<Value> GetValue(const HiveData& hive, std::string_view key, std::string_view name);
  static base::Error DeleteValue(HiveData& hive, std::string_view key, std::string_view name);
  static base::Error DeleteTree(HiveData& hive, std::string_view key);
};

}  // namespace platform::registry
