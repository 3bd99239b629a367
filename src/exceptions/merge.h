// Routing exceptions merged over the base list: the user's entries split by
// direction, their clashes with the base list ("base") and with each other
// ("nested"), the direct entries that the base list already covers, and the
// overlay that the phones import. Merging only reports; it removes nothing.
//
// Order matters for the phones and the window, so entries are always sorted
// the same way: more specific first (every network above every domain, longer
// prefixes and more labels first), then by target, then by direction.
//
// THREAD-SAFETY: pure functions and value types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "exceptions/network.h"

namespace brelt::exceptions {

// A direction is a text with exactly two valid values.
using Direction = std::string;
inline constexpr std::string_view kThroughProtection = "through-protection";
inline constexpr std::string_view kDirect = "direct";
bool Valid(std::string_view direction);

struct Entry {
  std::string Target;  // canonical (NormalizeTarget)
  std::string Direction;  // a Direction value
  void write(json::Writer& w) const;
  bool operator==(const Entry&) const = default;
};

struct Conflict {
  std::string Target;
  std::string With;
  std::string Kind;  // "base" or "nested"
  std::string Winner;
  void write(json::Writer& w) const;
};

struct Active {
  int64_t BaseLines = 0;
  std::string BaseSHA256;
  std::vector<std::string> Through;
  std::vector<std::string> Direct;
  std::vector<Conflict> Conflicts;
  std::vector<std::string> Redundant;
  void write(json::Writer& w) const;
};

struct PhoneOverlay {
  int64_t Revision = 0;
  std::string BaseSHA256;
  std::vector<std::string> DirectSites;
  std::vector<std::string> ProxySites;
  std::vector<std::string> DirectIp;
  std::vector<std::string> ProxyIp;
  void write(json::Writer& w) const;
};

// Never fails but for `ctx`: a request cancelled by its client stops the
// merge (its cost is entries × base networks plus entries squared) with the
// context's error.
Result<Active> Merge(const Context& ctx, const std::vector<Network>& base, int64_t count, std::string_view sha256,
                     const std::vector<Entry>& entries);

PhoneOverlay Overlay(const Active& active, int64_t revision);

// Whether the rule `rule` applies to all of `target` (both canonical): the
// same domain or one of its subdomains, or a network that contains the
// target's. Domains and networks never cover each other.
bool covers(std::string_view rule, std::string_view target);

}  // namespace brelt::exceptions
