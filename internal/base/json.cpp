/*
 * Reads typed values out of parsed JSON and writes JSON back as text, with a depth scan ahead of
 * parsing. Lookups by key go through Member and come in two styles: the Get functions give an
 * empty result for a missing or unsuitable member, while ReadMember treats a missing one as
 * success and reports just a wrong type or range. Integer results are range-checked before they
 * are narrowed.
 */
#include "internal/base/json.h"

#include <algorithm>
#include <cmath>

namespace base {
namespace {

// A non-object has no members, so it counts as a missing key. The pointer leads into j and holds
// only as long as j lives unchanged.
const Json* Member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<int64_t> FromDouble(double d, int64_t min, int64_t max) {
  // 2^63 is exactly representable; anything at or past it does not fit.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  // The range test has to come first, since converting a double that doesn't fit is undefined. The
  // cast drops a fraction, so callers pass whole numbers.
  auto v = static_cast<int64_t>(d);
  if (v < min || v > max) return std::nullopt;
  return v;
}

std::optional<int64_t> Integral(const Json* v, int64_t min, int64_t max) {
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      // Checked before the cast: 18446744073709551615 would otherwise turn into -1 and could pass
      // a range that allows -1.
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      auto s = static_cast<int64_t>(u);
      if (s < min || s > max) return std::nullopt;
      return s;
    }
    auto s = v->get<int64_t>();
    if (s < min || s > max) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

// The deepest nesting of arrays and objects outside strings. nlohmann's
// parser, copy and dump all recurse per level, so a deep text is refused
// before anything is built from it.
size_t NestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so \" doesn't end the string. Brackets in strings don't count
      // either: {"a":["[["]} is 2 deep.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxJsonDepth) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (NestingDepth(text) > kMaxJsonDepth) {
    return Error::New("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  return j;
}

std::string DumpCompact(const Json& j) {
  // Bytes that aren't valid UTF-8 are written as U+FFFD; the default handler would throw on them.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DumpIndented(const Json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::string> GetString(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> GetBool(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A missing key is success and leaves out as it was, so callers can preset defaults. A present
// null is a wrong type and gives false, also without touching out.
bool ReadMember(const Json& j, std::string_view key, std::string& out) {
  const Json* v = Member(j, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool ReadMember(const Json& j, std::string_view key, bool& out) {
  const Json* v = Member(j, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// Accepts integers alone: 5.0 is stored as a float and gives false, where GetInteger would take it
// as 5.
bool ReadMember(const Json& j, std::string_view key, int64_t& out) {
  const Json* v = Member(j, key);
  if (!v) return true;
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

bool ReadMember(const Json& j, std::string_view key, uint64_t& out) {
  const Json* v = Member(j, key);
  if (!v) return true;
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return true;
  }
  // nlohmann reads a literal 0 as a signed integer.
  if (v->is_number_integer() && v->get<int64_t>() == 0) {
    out = 0;
    return true;
  }
  return false;
}

bool ReadMember(const Json& j, std::string_view key, double& out) {
  const Json* v = Member(j, key);
  if (!v) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

std::optional<double> GetNumber(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<int64_t> GetInteger(const Json& j, std::string_view key, int64_t min, int64_t max) {
  const Json* v = Member(j, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_float()) {
    double d = v->get<double>();
    // 5.0 and 1e3 pass as 5 and 1000, 5.5 doesn't. NaN differs from itself and stops here,
    // infinity in FromDouble.
    if (d != std::trunc(d)) return std::nullopt;
    return FromDouble(d, min, max);
  }
  return Integral(v, min, max);
}

std::optional<int64_t> GetTruncated(const Json& j, std::string_view key, int64_t min, int64_t max) {
  const Json* v = Member(j, key);
  if (!v || !v->is_number()) return std::nullopt;
  // Drops the fraction towards zero: -2.7 gives -2.
  if (v->is_number_float()) return FromDouble(std::trunc(v->get<double>()), min, max);
  return Integral(v, min, max);
}

std::optional<int64_t> GetRounded(const Json& j, std::string_view key, int64_t min, int64_t max) {
  const Json* v = Member(j, key);
  if (!v || !v->is_number()) return std::nullopt;
  // Halves round away from zero, 2.5 to 3 and -2.5 to -3, and the range is tested on the rounded
  // value: 10.4 fits a maximum of 10.
  if (v->is_number_float()) return FromDouble(std::round(v->get<double>()), min, max);
  return Integral(v, min, max);
}

const Json* GetObject(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  return v && v->is_object() ? v : nullptr;
}

const Json* GetArray(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  return v && v->is_array() ? v : nullptr;
}

// The limit is inclusive and counts bytes, not characters. Numbers pass whatever their size;
// arrays and objects don't.
bool IsShortScalar(const Json& v, size_t maxStringBytes) {
  if (v.is_string()) return v.get_ref<const std::string&>().size() <= maxStringBytes;
  return v.is_null() || v.is_boolean() || v.is_number();
}

Json JsonFromMap(const std::map<std::string, Json>& m) {
  // Starts as an object so that an empty map gives {} and not null.
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace base
