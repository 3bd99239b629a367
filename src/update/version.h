// Version texts of the console: exactly three dot-separated parts, each an
// optional sign and decimal digits (leading zeros allowed) whose value lies
// in 0..INT64_MAX, with white space around the whole text ignored. So "-0"
// passes and "-1" does not; "01.2.03" is 1.2.3.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace brelt::update {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  auto operator<=>(const Version&) const = default;
};

// Fails with ErrBadVersion, the message naming the text as given (before trimming).
Result<Version> parseVersion(std::string_view text);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`.
int compareVersions(const Version& a, const Version& b);

}  // namespace brelt::update
