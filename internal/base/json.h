// JSON on the wire and on disk, over nlohmann-json, without exceptions.
//
//   ASSIGN_OR_RETURN(base::Json msg, base::ParseJson(text));
//   std::optional<int64_t> seq = base::GetInteger(msg, "seq");  // 3 and 3.0 pass, 3.5 does not
//   std::string wire = base::DumpCompact(msg);
//
// `Json` keeps insertion order, so structs write their fields in the order the
// code adds them; objects built from maps go through `JsonFromMap`, which
// sorts the keys. A key of the wrong type reads as absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused by ParseJson: no
// input of ours comes near it, and nlohmann recurses per level.
inline constexpr size_t kMaxJsonDepth = 32;

// Parses one JSON text; trailing garbage, bad UTF-8 and nesting deeper than
// kMaxJsonDepth are errors (the depth is checked before anything is built).
Result<Json> ParseJson(std::string_view text);

// Compact wire form; invalid UTF-8 in strings is replaced, never thrown.
std::string DumpCompact(const Json& j);
// The settings form: indented by two blanks, with a trailing newline.
std::string DumpIndented(const Json& j);

// Reads of object members. Each returns nullopt when the key is missing, not
// an object, or of another type.
std::optional<std::string> GetString(const Json& j, std::string_view key);
std::optional<bool> GetBool(const Json& j, std::string_view key);
// Any number, fraction kept (coordinates, scroll deltas, ratios).
std::optional<double> GetNumber(const Json& j, std::string_view key);
// Identifiers, versions, counts, sizes, offsets: integral values only (3 or
// 3.0), within [min, max]; anything else is absent.
std::optional<int64_t> GetInteger(const Json& j, std::string_view key,
                                  int64_t min = INT64_MIN, int64_t max = INT64_MAX);
// Values the system truncates to integers (seq, button, surface sizes): the
// fraction is cut toward zero; absent when the result is outside [min, max].
std::optional<int64_t> GetTruncated(const Json& j, std::string_view key,
                                    int64_t min = INT64_MIN, int64_t max = INT64_MAX);
// Rounded half away from zero; absent when the result is outside [min, max].
std::optional<int64_t> GetRounded(const Json& j, std::string_view key,
                                  int64_t min = INT64_MIN, int64_t max = INT64_MAX);
// Records whose every key is optional but must have its type when present:
// each leaves `out` as it is when the key is missing and gives false when it
// holds another type. Integers are integral numbers in range (3, not 3.0);
// a double takes any number.
bool ReadMember(const Json& j, std::string_view key, std::string& out);
bool ReadMember(const Json& j, std::string_view key, bool& out);
bool ReadMember(const Json& j, std::string_view key, int64_t& out);
bool ReadMember(const Json& j, std::string_view key, uint64_t& out);
bool ReadMember(const Json& j, std::string_view key, double& out);
const Json* GetObject(const Json& j, std::string_view key);
const Json* GetArray(const Json& j, std::string_view key);

// True for a value that is safe to keep or echo as it stands: null, a
// boolean, a number, or a string of at most maxStringBytes bytes. Arrays and
// objects never are: their copy and dump recurse and can be of any size.
bool IsShortScalar(const Json& v, size_t maxStringBytes);

// An object with keys in alphabetical order (for bodies built from maps).
Json JsonFromMap(const std::map<std::string, Json>& m);

}  // namespace base
