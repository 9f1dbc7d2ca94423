// Errors are values. An Error is either empty (no error) or one sentence of
// context plus, optionally, the error it wraps; the wrapped text is kept in the
// outer text, and Is() finds a sentinel through any depth of wrapping.
//
//   const base::Error ErrClosed = base::Error::New("connection closed");
//   base::Error Read() { return base::Errorf("read header: %w", ErrClosed); }
//   if (auto err = Read(); base::Is(err, ErrClosed)) { ... }   // true
//   err.Text() == "read header: connection closed"
//
// `if (err)` is true when there is an error, as Go's `err != nil`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text. Each call makes a distinct sentinel.
  static Error New(std::string text);
  // "context: inner", wrapping inner. An empty inner gives an empty Error.
  static Error Wrap(std::string_view context, const Error& inner);
  // An error whose text is given but which wraps `cause` (used by Errorf's %w).
  static Error WithCause(std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The whole text; "" when there is no error.
  const std::string& Text() const;
  // The directly wrapped error, or an empty Error.
  Error Unwrap() const;

  // Identity, not text: two New("x") differ. See also Is().
  bool operator==(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
  friend bool Is(const Error& err, const Error& target);
};

// True when err is target or wraps it at any depth. Is(empty, empty) is true.
bool Is(const Error& err, const Error& target);

// Both texts, one per line, wrapping `a`; when one is empty, the other.
Error Join(const Error& a, const Error& b);

// A value or an error, the shape of absl::StatusOr.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    if (!err_) err_ = Error::New("empty error given as a result");
  }
  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace base

#define TAVILO_CONCAT_INNER(a, b) a##b
#define TAVILO_CONCAT(a, b) TAVILO_CONCAT_INNER(a, b)

// Returns the error of `expr` (an Error) from the enclosing function.
#define RETURN_IF_ERROR(expr)                          \
  do {                                                 \
    if (::base::Error _err = (expr); _err) return _err; \
  } while (0)

// `lhs` = the value of `expr` (a Result<T>), or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr)                                  \
  auto TAVILO_CONCAT(_res_, __LINE__) = (expr);                      \
  if (!TAVILO_CONCAT(_res_, __LINE__).ok())                          \
    return TAVILO_CONCAT(_res_, __LINE__).error();                   \
  lhs = std::move(TAVILO_CONCAT(_res_, __LINE__)).value()
