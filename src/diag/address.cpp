/*
 * Converts address texts to 16 bytes and back, and tests those bytes against a table of non-public
 * ranges. Both families share one layout, with IPv4 in its mapped form, so comparison and range
 * matching need no separate IPv4 path. The v4 flag then decides only how ipText writes the
 * address.
 */
#include "diag/address.h"

#include <algorithm>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>

#include "parse/address.h"

namespace brelt::diag {
namespace {

struct Prefix {
  std::array<uint8_t, 16> bytes;
  int bits;  // counted over all 16 bytes
};

// IPv4 ranges are held in their IPv4-mapped IPv6 form, so one matcher serves
// both families.
constexpr Prefix v4Prefix(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, 96 + bits};
}

// Only the first two bytes and the last can be set, which is enough for the ranges below: the last
// byte tells ::1 from ::.
constexpr Prefix v6Prefix(uint8_t a, uint8_t b, uint8_t last, int bits) {
  return {{a, b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, bits};
}

// 100.64.0.0/10 is the carrier-grade NAT range: a provider's address that the
// rest of the world never sees, so reporting it is no leak.
constexpr Prefix kCarrierGradeNAT = v4Prefix(100, 64, 0, 0, 10);

constexpr Prefix kNonPublic[] = {
    // private
    v4Prefix(10, 0, 0, 0, 8), v4Prefix(172, 16, 0, 0, 12), v4Prefix(192, 168, 0, 0, 16), v6Prefix(0xfc, 0, 0, 7),
    // loopback
    v4Prefix(127, 0, 0, 0, 8), v6Prefix(0, 0, 1, 128),
    // link-local unicast
    v4Prefix(169, 254, 0, 0, 16), v6Prefix(0xfe, 0x80, 0, 10),
    // unspecified
    v4Prefix(0, 0, 0, 0, 32), v6Prefix(0, 0, 0, 128),
    kCarrierGradeNAT,
};

bool contains(const Prefix& p, const std::array<uint8_t, 16>& b) {
  int full = p.bits / 8;
  for (int i = 0; i < full; ++i) {
    if (b[i] != p.bytes[i]) return false;
  }
  int rest = p.bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (b[full] & mask) == (p.bytes[full] & mask);
}

bool isV4Mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

std::string v6Text(const std::array<uint8_t, 16>& b) { return parse::IPv6Groups(b); }

}  // namespace

std::optional<IPAddr> parseIP(std::string_view text) {
  IPAddr a;
  if (auto v4 = boost::urls::parse_ipv4_address(text)) {
    auto b = v4->to_bytes();
    a.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, b[0], b[1], b[2], b[3]};
    a.v4 = true;
    return a;
  }
  auto v6 = boost::urls::parse_ipv6_address(text);
  if (!v6) return std::nullopt;
  auto b = v6->to_bytes();
  std::copy(b.begin(), b.end(), a.bytes.begin());
  a.v4 = isV4Mapped(a.bytes);
  return a;
}

std::string ipText(const IPAddr& a) {
  if (a.v4) return fmt::format("{}.{}.{}.{}", a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
  return v6Text(a.bytes);
}

std::string prefixText(const IPAddr& a, int bits) {
  bits = std::clamp(bits, 0, 128);
  std::array<uint8_t, 16> kept{};
  for (int i = 0; i < 16; ++i) {
    // How many prefix bits remain at this byte. For 60 bits, byte 7 has 4 left and 0xab becomes
    // 0xa0; from byte 8 on the count is negative and the bytes stay zero.
    int left = bits - i * 8;
    if (left >= 8) {
      kept[i] = a.bytes[i];
    } else if (left > 0) {
      kept[i] = static_cast<uint8_t>(a.bytes[i] & (0xff << (8 - left)));
    }
  }
  return fmt::format("{}/{}", v6Text(kept), bits);
}

bool isNonPublic(const IPAddr& a) {
  for (const Prefix& p : kNonPublic) {
    if (contains(p, a.bytes)) return true;
  }
  return false;
}

}  // namespace brelt::diag
