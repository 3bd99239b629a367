// Errors as values.
//
// An Error carries one complete Russian message line and the identities of the
// sentinel errors it wraps. Only sentinels have an identity. A sentinel is
// declared once, at namespace scope, with the sentinel tag:
//
//   inline const Error ErrNotImplemented{Error::Sentinel, "не реализовано"};
//
// (`inline`, so that every translation unit shares the one object; its address
// is the identity, never its text). Every copy of a sentinel keeps that
// identity, and every error built around it with `wrap`/`withCause` keeps it
// too, so callers test `err.is(ErrNotImplemented)` however deep the wrapping
// went. An ordinary error (`Error("...")`, `Fail("...")`) has no identity:
// wrapping one adds none, and `is` never matches it, not even against itself
// or its own copy; such errors are told apart by their place in the code, not
// compared. A sentinel-tagged Error anywhere but namespace scope would give an
// identity that dies with the object: don't.
//
// Result<T> is std::expected<T, Error> and Status is Result<void>, both marked
// [[nodiscard]]: a result is handled, passed on or dropped with `(void)` and
// a comment saying why. Propagate with BRELT_TRY / BRELT_ASSIGN_OR_RETURN
// (standard C++ only).
//
// THREAD-SAFETY: Error is a value type; distinct objects may be used from any
// thread, one object is safe for concurrent reads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace brelt {

class Error {
 public:
  // The tag that makes a namespace-scope Error a sentinel.
  struct SentinelTag {
    explicit constexpr SentinelTag() = default;
  };
  static constexpr SentinelTag Sentinel{};

  // An ordinary error: a message and no identity.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel: its identity is this object's address. Only for `inline const`
  // objects at namespace scope.
  Error(SentinelTag, std::string message) : message_(std::move(message)), origin_(this) {}

  // "prefix: <cause message>", keeping every identity of the cause.
  static Error wrap(std::string_view prefix, const Error& cause) {
    return withCause(fmt::format("{}: {}", prefix, cause.message_), cause);
  }

  // An error with a message of its own (which usually quotes the cause somewhere)
  // that still answers `is` for every sentinel the cause answers for. The new
  // error itself has no identity of its own.
  static Error withCause(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.wrapped_ = cause.wrapped_;
    if (cause.origin_ != nullptr) e.wrapped_.push_back(cause.origin_);
    return e;
  }

  const std::string& message() const { return message_; }

  // True when `sentinel` has an identity and this error is it or wraps it (at
  // any depth). Always false for an ordinary `sentinel`.
  bool is(const Error& sentinel) const {
    const void* id = sentinel.origin_;
    if (id == nullptr) return false;
    if (origin_ == id) return true;
    for (const void* w : wrapped_) {
      if (w == id) return true;
    }
    return false;
  }

 private:
  std::string message_;
  const void* origin_ = nullptr;  // the sentinel this error is a copy of, if any
  std::vector<const void*> wrapped_;  // identities of the sentinels it wraps
};

// std::expected<T, Error> that may not be dropped silently; converts both ways
// with the plain std::expected, so every return form and std::expected member
// keep working. Default-constructible only when T is.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(b)) {}
};

using Status = Result<void>;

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
