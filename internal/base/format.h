// Printf-style formatting with Go's verbs, because the system's texts are
// written with them: %v %s %d %q %x %X %T %f %e %g %t %c %w %%, the flags
// '-', '+', '0', ' ', '#', width and precision. Output matches Go's fmt for
// the types below, including %q's quoting and the %!verb(type=value) forms for
// a wrong or missing argument.
//
//   base::Sprintf("%-6s|%08X|%.1f|%q", "ab", 255, 2.25, "a\"b")
//     == "ab    |000000FF|2.2|\"a\\\"b\""
//   base::Errorf("open %q: %w", path, err)   // wraps err
//
// Arguments: bool, integers, float/double, strings, base::Error (formatted as
// its text, "<nil>" when empty), std::vector<std::string> ("[a b]"), and
// std::optional / nullptr as "<nil>" when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"

namespace base {

class FormatArg {
 public:
  enum class Kind { kBool, kInt, kUint, kFloat, kString, kError, kStrings, kNil };

  FormatArg(bool v) : kind_(Kind::kBool), type_("bool") { u_.b = v; }
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FormatArg(T v) : type_(IntTypeName<T>()) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      u_.i = v;
    } else {
      kind_ = Kind::kUint;
      u_.u = v;
    }
  }
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FormatArg(T v) : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}
  FormatArg(double v) : kind_(Kind::kFloat), type_("float64") { u_.f = v; }
  FormatArg(float v) : kind_(Kind::kFloat), type_("float32") { u_.f = v; }
  FormatArg(const char* v) : kind_(v ? Kind::kString : Kind::kNil), type_("string"), s_(v ? v : "") {}
  FormatArg(std::string_view v) : kind_(Kind::kString), type_("string"), s_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kString), type_("string"), s_(v) {}
  FormatArg(const Error& e)
      : kind_(e ? Kind::kError : Kind::kNil), type_("*errors.errorString"), s_(e.Text()), err_(&e) {}
  FormatArg(const std::vector<std::string>& v) : kind_(Kind::kStrings), type_("[]string"), list_(&v) {}
  FormatArg(std::nullptr_t) : kind_(Kind::kNil), type_("<nil>") {}
  template <class T>
  FormatArg(const std::optional<T>& v) : FormatArg(v ? FormatArg(*v) : FormatArg(nullptr)) {}

  Kind kind() const { return kind_; }
  std::string_view type() const { return type_; }
  bool b() const { return u_.b; }
  int64_t i() const { return u_.i; }
  uint64_t u() const { return u_.u; }
  double f() const { return u_.f; }
  std::string_view s() const { return s_; }
  const Error* error() const { return err_; }
  const std::vector<std::string>* strings() const { return list_; }

 private:
  template <class T>
  static constexpr const char* IntTypeName() {
    if constexpr (std::is_same_v<T, char>) return "uint8";
    else if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "int8";
      else if constexpr (sizeof(T) == 2) return "int16";
      else if constexpr (sizeof(T) == 4) return "int";  // C++ int stands for Go's int
      else return "int64";
    } else {
      if constexpr (sizeof(T) == 1) return "uint8";
      else if constexpr (sizeof(T) == 2) return "uint16";
      else if constexpr (sizeof(T) == 4) return "uint32";
      else return "uint64";
    }
  }
  Kind kind_;
  const char* type_;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  } u_{};
  std::string_view s_;
  const Error* err_ = nullptr;
  const std::vector<std::string>* list_ = nullptr;
};

std::string VFormat(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VFormat(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return VFormat(format, list);
  }
}

// An error with the formatted text; it wraps the argument that %w consumed.
Error VErrorf(std::string_view format, std::span<const FormatArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VErrorf(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return VErrorf(format, list);
  }
}

// Go's strconv.Quote: double quotes, Go escapes, invalid UTF-8 as \x.. .
std::string Quote(std::string_view s);

}  // namespace base
