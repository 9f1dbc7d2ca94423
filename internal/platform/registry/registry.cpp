// The hive as typed values, shared by the Linux backing and the fake.
#include "internal/platform/registry/hive.h"

#include "internal/base/json.h"

namespace platform::registry {

const base::Error ErrNotFound = base::Error::New("The system cannot find the file specified.");
const base::Error ErrAccessDenied = base::Error::New("Access is denied.");
const base::Error ErrWrongType = base::Error::New("the registry value has another type");

// Every map lookup below goes through this, so "Software\Tavilo\" and "software\tavilo" reach the
// same entry. Only ASCII letters are folded; other bytes must match exactly.
std::string foldKey(std::string_view key) {
  std::string out;
  for (char c : key) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Lengths are counted in bytes, before folding. An empty value name passes, an empty key doesn't.
// The empty Error returned at the end means success.
base::Error checkNames(std::string_view key, std::string_view name) {
  if (key.empty() || key.size() > kMaxNameBytes || name.size() > kMaxNameBytes) {
    return base::Error::New("the registry key or value name is empty or too long");
  }
  return {};
}

base::Result<HiveData> ParseHive(std::string_view text) {
  if (text.size() > kMaxHiveBytes) return base::Error::New("the registry file is too large");
  HiveData hive;
  if (text.empty()) return hive;
  ASSIGN_OR_RETURN(base::Json j, base::ParseJson(text));
  if (!j.is_object()) return base::Error::New("the registry file isn't an object");
  for (const auto& [key, values] : j.items()) {
    if (key.size() > kMaxNameBytes || !values.is_object()) return base::Error::New("the registry file has a bad key");
    // Spellings that fold alike merge into one key, and for a value name they share the one
    // visited last wins. The entry is made even when the object holds no values.
    auto& out = hive[foldKey(key)];
    for (const auto& [name, v] : values.items()) {
      if (name.size() > kMaxNameBytes) return base::Error::New("the registry file has a bad value");
      // Whatever fits no branch fails the whole parse, including an oversized string. A bare
      // 4294967295 loads as a DWORD, while a bare 4294967296 is refused and has to be written as
      // {"qword": 4294967296}.
      if (v.is_string() && v.get_ref<const std::string&>().size() <= kMaxDataBytes) {
        out.values[name] = Value{Value::Kind::kString, v.get<std::string>(), 0};
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) {
        out.values[name] = Value{Value::Kind::kDword, "", v.get<uint64_t>()};
      } else if (v.is_object() && v.size() == 1 && v.contains("qword") && v["qword"].is_number_unsigned()) {
        out.values[name] = Value{Value::Kind::kQword, "", v["qword"].get<uint64_t>()};
      } else {
        return base::Error::New("the registry file has a bad value");
      }
    }
  }
  return hive;
}

std::string DumpHive(const HiveData& hive) {
  base::Json j = base::Json::object();
  for (const auto& [key, k] : hive) {
    base::Json values = base::Json::object();
    for (const auto& [name, v] : k.values) {
      if (v.kind == Value::Kind::kString) {
        values[name] = v.text;
      } else if (v.kind == Value::Kind::kDword) {
        values[name] = v.number;
      } else {
        // The wrapper keeps the width: a DWORD 3 is written as 3 and a QWORD 3 as {"qword": 3}, so
        // ParseHive gives back the same kind.
        values[name] = base::Json{{"qword", v.number}};
      }
    }
    j[key] = values;
  }
  return base::DumpIndented(j);
}

base::Result<uint64_t> IntegerOf(const Value& v) {
  if (v.kind == Value::Kind::kString) return ErrWrongType;
  return v.number;
}

// All checks come before the first change, so a refused call leaves the hive as it was. An
// existing value is replaced whatever its kind.
base::Error HiveOps::SetValue(HiveData& hive, std::string_view key, std::string_view name, Value v) {
  RETURN_IF_ERROR(checkNames(key, name));
  if (v.text.size() > kMaxDataBytes) return base::Error::New("the registry value is too long");
  std::string folded = foldKey(key);
  // Parents exist as keys of their own, as RegCreateKeyEx makes them.
  for (size_t at = folded.find('\\'); at != std::string::npos; at = folded.find('\\', at + 1)) {
    // For "software\a\b" this adds "software" and "software\a"; a parent already there keeps its
    // values.
    hive.try_emplace(folded.substr(0, at));
  }
  hive[folded].values[std::string(name)] = std::move(v);
  return {};
}

base::Result<Value> HiveOps::GetValue(const HiveData& hive, std::string_view key, std::string_view name) {
  RETURN_IF_ERROR(checkNames(key, name));
  auto k = hive.find(foldKey(key));
  if (k == hive.end()) return ErrNotFound;
  // Value names are matched exactly, unlike the folded key.
  auto v = k->second.values.find(std::string(name));
  if (v == k->second.values.end()) return ErrNotFound;
  return v->second;
}

base::Error HiveOps::DeleteValue(HiveData& hive, std::string_view key, std::string_view name) {
  RETURN_IF_ERROR(checkNames(key, name));
  auto k = hive.find(foldKey(key));
  // Removing the last value leaves its key in place, now empty.
  if (k == hive.end() || k->second.values.erase(std::string(name)) == 0) return ErrNotFound;
  return {};
}

base::Error HiveOps::DeleteTree(HiveData& hive, std::string_view key) {
  // A tree has no value name, so "x" merely satisfies the name check.
  RETURN_IF_ERROR(checkNames(key, "x"));
  std::string folded = foldKey(key);
  if (hive.erase(folded) == 0) return ErrNotFound;
  // The added backslash spares siblings: deleting "a\b" removes "a\b\c" but not "a\bc".
  std::string prefix = folded + "\\";
  // The map is ordered, so the descendants sit together from the prefix on and the loop can stop
  // at the first key without it.
  for (auto it = hive.lower_bound(prefix); it != hive.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = hive.erase(it);
  }
  return {};
}

}  // namespace platform::registry
