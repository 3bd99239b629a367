// Errors as values.
//
// An Error carries one complete Russian message line and the identities of the
// sentinel errors it wraps. A sentinel is declared once as an `inline const
// Error` at namespace scope; every copy of it keeps the sentinel's identity, and
// every error built around it with `wrap`/`withCause` keeps it too, so callers
// test `err.is(ErrNotImplemented)` however deep the wrapping went. Identity is
// the sentinel's address, never its text.
//
// Result<T> is std::expected<T, Error>; Status is std::expected<void, Error>.
// Propagate with BRELT_TRY / BRELT_ASSIGN_OR_RETURN (standard C++ only).
//
// THREAD-SAFETY: Error is a value type; distinct objects may be used from any
// thread, one object is safe for concurrent reads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace brelt {

class Error {
 public:
  // A new error with its own message. Declared `inline const` at namespace
  // scope it becomes a sentinel.
  explicit Error(std::string message) : message_(std::move(message)), origin_(this) {}

  Error(const Error& other) : message_(other.message_), origin_(other.origin_), wrapped_(other.wrapped_) {}
  Error(Error&& other) noexcept
      : message_(std::move(other.message_)), origin_(other.origin_), wrapped_(std::move(other.wrapped_)) {}
  Error& operator=(const Error& other) {
    if (this != &other) {
      message_ = other.message_;
      origin_ = other.origin_;
      wrapped_ = other.wrapped_;
    }
    return *this;
  }
  Error& operator=(Error&& other) noexcept {
    message_ = std::move(other.message_);
    origin_ = other.origin_;
    wrapped_ = std::move(other.wrapped_);
    return *this;
  }

  // "prefix: <cause message>", keeping every identity of the cause.
  static Error wrap(std::string_view prefix, const Error& cause) {
    return withCause(fmt::format("{}: {}", prefix, cause.message_), cause);
  }

  // An error with a message of its own (which usually quotes the cause somewhere)
  // that still answers `is` for everything the cause answers for.
  static Error withCause(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.wrapped_ = cause.wrapped_;
    e.wrapped_.push_back(cause.origin_);
    return e;
  }

  const std::string& message() const { return message_; }

  // True when this error is `sentinel` or wraps it (at any depth).
  bool is(const Error& sentinel) const {
    const void* id = sentinel.origin_;
    if (origin_ == id) return true;
    for (const void* w : wrapped_) {
      if (w == id) return true;
    }
    return false;
  }

 private:
  std::string message_;
  const void* origin_;  // address of the object this error was first built as
  std::vector<const void*> wrapped_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures from functions that return Result/Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(prefix, cause));
}

inline Status Ok() { return {}; }

}  // namespace brelt

#define BRELT_CONCAT_INNER_(a, b) a##b
#define BRELT_CONCAT_(a, b) BRELT_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define BRELT_TRY(expr)                                                   \
  do {                                                                    \
    auto&& brelt_try_result_ = (expr);                                    \
    if (!brelt_try_result_.has_value())                                   \
      return ::std::unexpected<::brelt::Error>(                           \
          ::std::move(brelt_try_result_).error());                        \
  } while (0)

// As BRELT_TRY, wrapping the error as "prefix: cause".
#define BRELT_TRY_WRAP(expr, prefix)                                      \
  do {                                                                    \
    auto&& brelt_try_result_ = (expr);                                    \
    if (!brelt_try_result_.has_value())                                   \
      return ::std::unexpected<::brelt::Error>(                           \
          ::brelt::Error::wrap((prefix), brelt_try_result_.error()));     \
  } while (0)

// `lhs` receives the value of `expr` or the enclosing function returns its error.
// Usage: BRELT_ASSIGN_OR_RETURN(auto v, compute());
#define BRELT_ASSIGN_OR_RETURN(lhs, expr) \
  BRELT_ASSIGN_OR_RETURN_IMPL_(BRELT_CONCAT_(brelt_aor_, __LINE__), lhs, expr)
#define BRELT_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                                  \
  auto tmp = (expr);                                                                  \
  if (!tmp.has_value()) return ::std::unexpected<::brelt::Error>(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

// As BRELT_ASSIGN_OR_RETURN, wrapping the error as "prefix: cause".
#define BRELT_ASSIGN_OR_RETURN_WRAP(lhs, expr, prefix) \
  BRELT_ASSIGN_OR_RETURN_WRAP_IMPL_(BRELT_CONCAT_(brelt_aor_, __LINE__), lhs, expr, prefix)
#define BRELT_ASSIGN_OR_RETURN_WRAP_IMPL_(tmp, lhs, expr, prefix)                                  \
  auto tmp = (expr);                                                                               \
  if (!tmp.has_value()) return ::std::unexpected<::brelt::Error>(::brelt::Error::wrap((prefix), tmp.error())); \
  lhs = std::move(tmp).value()
