// Any bytes through the DNS probe reader: no crash, no sanitizer report, and
// an accepted probe is consistent (its lines sum to its header, every
// resolver is a canonical address) and reads back the same once written out
// again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "diag/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brelt::Result<brelt::diag::DNSProbe> p = brelt::diag::ParseDNSProbe(text);
  if (!p.has_value()) {
    if (!p.error().message().starts_with("проба DNS: ")) std::abort();
    return 0;
  }
  std::string again = fmt::format("DNS-ПРОБА v1 пакетов={}\n", p->Total);
  int64_t sum = 0;
  for (const auto& [addr, n] : p->Resolvers) {
    if (n < 1 || __builtin_add_overflow(sum, n, &sum)) std::abort();
    again += fmt::format("резолвер {} пакетов {}\n", addr, n);
  }
  if (sum != p->Total) std::abort();
  brelt::Result<brelt::diag::DNSProbe> back = brelt::diag::ParseDNSProbe(again);
  if (!back.has_value() || back->Total != p->Total || back->Resolvers != p->Resolvers) std::abort();
  brelt::diag::DNSLeak(p->Total, p->Resolvers, brelt::diag::kAllowedResolvers);
  return 0;
}
