// IP addresses and prefixes as the captive-portal gap needs them: an address
// keeps its family (an IPv4-mapped IPv6 address stays IPv6 until Unmap) and
// an IPv6 zone; a prefix is an address without zone and a length that fits
// its family. Both print in one canonical text, the form the seam receives.
//
// THREAD-SAFETY: value types.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelt::captive {

class Addr {
 public:
  // IPv4 in dotted-decimal form (no leading zeros) or IPv6, the latter with an
  // optional non-empty zone after "%"; nullopt for anything else.
  static std::optional<Addr> Parse(std::string_view text);

  bool Is4() const { return v4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address an IPv4-mapped address carries (zone dropped); any other
  // address unchanged.
  Addr Unmap() const;
  Addr WithoutZone() const;
  const std::string& Zone() const { return zone_; }
  // 32 for IPv4, 128 for IPv6.
  int BitLen() const { return v4_ ? 32 : 128; }

  bool IsUnspecified() const;
  bool IsMulticast() const;
  // 127.0.0.0/8, ::1.
  bool IsLoopback() const;
  // An address that names one host on a network: none of unspecified,
  // loopback, multicast (link-local multicast among it), IPv4's "this
  // network" 0.0.0.0/8 and the reserved 240.0.0.0/4 that holds the
  // broadcast address 255.255.255.255.
  bool IsUnicast() const;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7.
  bool IsPrivate() const;
  // 169.254.0.0/16, fe80::/10.
  bool IsLinkLocalUnicast() const;
  // 100.64.0.0/10, the carrier-grade NAT range.
  bool IsCarrierGradeNAT() const;

  // Dotted decimal; IPv6 in lower-case groups with the longest zero run as
  // "::", an IPv4-mapped address as "::ffff:a.b.c.d"; the zone after "%".
  std::string String() const;

  bool operator==(const Addr&) const = default;

 private:
  Addr() = default;
  // Whether the first `bits` bits of this address's own family match `net`
  // (4 or 16 bytes, by family).
  bool within(const std::array<uint8_t, 16>& net, int bits) const;

  std::array<uint8_t, 16> b_{};  // IPv4 uses the first four bytes
  bool v4_ = false;
  std::string zone_;
};

class Prefix {
 public:
  // Invalid.
  Prefix() = default;
  // `a` with a length of `bits`; invalid when `a` has a zone or the length
  // lies outside 0..a.BitLen().
  static Prefix From(const Addr& a, int bits);
  // "address/length" in decimal without leading zeros; invalid otherwise (it
  // then prints as the text it was given).
  static Prefix Parse(std::string_view text);

  bool IsValid() const { return addr_.has_value(); }
  // Only for a valid prefix.
  const Addr& Address() const { return *addr_; }
  int Bits() const { return bits_; }

  // "address/length"; for an invalid prefix the text it was made from.
  std::string String() const;

 private:
  std::optional<Addr> addr_;
  int bits_ = -1;
  std::string text_;
};

}  // namespace brelt::captive
