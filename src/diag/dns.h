// The DNS probe: its output (format "DNS-ПРОБА v1") read into packet counts
// per resolver, and the verdict on whether any query went past the allowed
// resolvers.
//
//   DNS-ПРОБА v1 пакетов=5
//   резолвер 1.1.1.1 пакетов 3
//   резолвер 8.8.8.8 пакетов 2
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "diag/verdict.h"

namespace brelt::diag {

struct DNSProbe {
  int64_t Total = 0;  // DNS packets seen, from the header
  // Resolver address (canonical text; an IPv4-mapped address as IPv4) → packets
  // sent to it, summed over all lines naming it.
  std::map<std::string, int64_t> Resolvers;
};

// The resolvers DNS traffic may go to.
inline constexpr std::array<std::string_view, 4> kAllowedResolvers = {"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4"};

// The probe's output; errors begin "проба DNS: ".
Result<DNSProbe> ParseDNSProbe(std::string_view output);

// Verdict "dns": "bad" naming every resolver outside `allowed` (exact text),
// "ok" when all of `total` packets went to allowed ones, unchecked when there
// was no DNS traffic to judge.
Verdict DNSLeak(int64_t total, const std::map<std::string, int64_t>& resolvers,
                std::span<const std::string_view> allowed);

}  // namespace brelt::diag
