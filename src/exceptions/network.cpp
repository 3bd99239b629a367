/*
 * Parses address text into masked networks and compares them by prefix. Both network parsers end
 * in fromAddress, which tries IPv4, then IPv6, and clears the host bits before returning. Equal
 * networks therefore hold equal bytes and print the same text, and a failed parse is an empty
 * optional.
 */
#include "exceptions/network.h"

#include <algorithm>
#include <cstring>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>

namespace brelt::exceptions {

namespace {

std::optional<int> parseLength(std::string_view s, int max) {
  // Three digits at most keep n below 1000, so the sum cannot overflow before the range check. A
  // lone "0" is valid, "08" is not.
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s) {
  auto r = boost::urls::parse_ipv6_address(boost::core::string_view(s.data(), s.size()));
  if (!r) return std::nullopt;
  return r->to_bytes();
}

void mask(Network& n) {
  int total = n.v4 ? 32 : 128;
  for (int bit = n.bits; bit < total; ++bit) n.addr[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
}

std::optional<Network> fromAddress(std::string_view text, std::optional<int> bits) {
  Network n;
  if (auto v4 = ParseIPv4(text)) {
    std::copy(v4->begin(), v4->end(), n.addr.begin());
    n.v4 = true;
    n.bits = bits.value_or(32);
    if (n.bits > 32) return std::nullopt;
  } else if (auto v6 = parseIPv6(text)) {
    n.addr = *v6;
    n.v4 = false;
    n.bits = bits.value_or(128);
  } else {
    return std::nullopt;
  }
  mask(n);
  return n;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  auto r = boost::urls::parse_ipv4_address(boost::core::string_view(s.data(), s.size()));
  if (!r) return std::nullopt;
  return r->to_bytes();
}

bool IsIPv6(std::string_view text) {
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    if (pct + 1 == text.size()) return false;
    text = text.substr(0, pct);
  }
  return parseIPv6(text).has_value();
}

std::optional<Network> ParseNetwork(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  bool v6 = addr.find(':') != std::string_view::npos;
  auto bits = parseLength(text.substr(slash + 1), v6 ? 128 : 32);
  if (!bits) return std::nullopt;
  return fromAddress(addr, bits);
}

std::optional<Network> ParseAddressNetwork(std::string_view text) {
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    // Only an IPv6 address carries a zone, and it must name something.
    if (pct + 1 == text.size() || text.substr(0, pct).find(':') == std::string_view::npos) return std::nullopt;
    text = text.substr(0, pct);
  }
  return fromAddress(text, std::nullopt);
}

std::string Network::String() const {
  if (v4) return fmt::format("{}.{}.{}.{}/{}", addr[0], addr[1], addr[2], addr[3], bits);
  return fmt::format("{}/{}", boost::urls::ipv6_address(addr).to_string(), bits);
}

bool Network::Overlaps(const Network& other) const {
  if (v4 != other.v4) return false;
  int common = std::min(bits, other.bits);
  int whole = common / 8;
  if (std::memcmp(addr.data(), other.addr.data(), static_cast<size_t>(whole)) != 0) return false;
  int rest = common % 8;
  // Needed before the last step: two /128 networks give whole = 16, one past the end of addr. A /0
  // also ends here and overlaps its whole family.
  if (rest == 0) return true;
  uint8_t m = static_cast<uint8_t>(0xFFu << (8 - rest));
  return (addr[whole] & m) == (other.addr[whole] & m);
}

}  // namespace brelt::exceptions
