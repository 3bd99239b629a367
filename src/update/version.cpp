#include "update/version.h"

#include <limits>
#include <optional>

#include "base/strings.h"
#include "update/errors.h"

namespace brelt::update {
namespace {

// One part: an optional sign, then one or more digits; the value must fit
// int64 and must not be negative, so a minus passes only before zero.
std::optional<int64_t> parsePart(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace

Result<Version> parseVersion(std::string_view text) {
  auto bad = [&] {
    return Fail(Error::withCause(fmt::format("{}: {}", ErrBadVersion.message(), strings::Quote(text)), ErrBadVersion));
  };
  std::vector<std::string_view> parts = strings::Split(strings::TrimUnicodeSpace(text), '.');
  if (parts.size() != 3) return bad();
  std::optional<int64_t> major = parsePart(parts[0]);
  std::optional<int64_t> minor = parsePart(parts[1]);
  std::optional<int64_t> patch = parsePart(parts[2]);
  if (!major || !minor || !patch) return bad();
  return Version{*major, *minor, *patch};
}

int compareVersions(const Version& a, const Version& b) {
  auto order = a <=> b;
  if (order < 0) return -1;
  if (order > 0) return 1;
  return 0;
}

}  // namespace brelt::update
