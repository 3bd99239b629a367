/*
 * Reads address text with Boost.URL's parsers but prints the raw bytes itself, so the case and
 * zero padding of the input leave no trace in the result. CanonicalAddress takes text with a "%"
 * as IPv6 only, and other text as IPv4 first, then IPv6. v6Text sends IPv4-mapped bytes to the
 * dotted form and the rest to IPv6Groups.
 */
#include "parse/address.h"

#include <array>
#include <cstdint>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>

namespace brelt::parse {
namespace {

using V6Bytes = std::array<unsigned char, 16>;

std::string v4Text(const unsigned char* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

bool isV4Mapped(const V6Bytes& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

// Boost.URL's own printer also shortens a single zero group; the canonical
// form leaves a lone zero group as "0".
std::string v6Text(const V6Bytes& b) {
  if (isV4Mapped(b)) return "::ffff:" + v4Text(b.data() + 12);
  return IPv6Groups(b);
}

}  // namespace

std::optional<std::string> CanonicalAddress(std::string_view text, Zone zone) {
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    std::string_view zoneName = text.substr(pct + 1);
    if (zone == Zone::Refuse || zoneName.empty()) return std::nullopt;
    auto v6 = boost::urls::parse_ipv6_address(text.substr(0, pct));
    if (!v6) return std::nullopt;
    return v6Text(v6->to_bytes()) + "%" + std::string(zoneName);
  }
  if (auto v4 = boost::urls::parse_ipv4_address(text)) {
    auto bytes = v4->to_bytes();
    return v4Text(bytes.data());
  }
  if (auto v6 = boost::urls::parse_ipv6_address(text)) return v6Text(v6->to_bytes());
  return std::nullopt;
}

std::string IPv6Groups(const std::array<unsigned char, 16>& b) {
  std::array<uint16_t, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // bestLen starts at 1 so that a lone zero group is never chosen, and the strict comparison
    // keeps the first of equal runs.
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own step adds the last one: for 2001:db8:0:0:0:0:0:1 the run starts at 2 with
      // length 5, so i goes to 6 and then to 7.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace brelt::parse
