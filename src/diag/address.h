// IP address texts as probes and browsers report them (internal to this
// module): parsed into bytes, with an IPv4-mapped IPv6 address taken as the
// IPv4 address it carries, and written back in one canonical form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelt::diag {

struct IPAddr {
  // IPv6 bytes; an IPv4 address is held in IPv4-mapped form.
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

// An IPv4 address in dotted-decimal form (no leading zeros) or an IPv6 address
// without a zone; nullopt for anything else.
std::optional<IPAddr> parseIP(std::string_view text);

// Dotted decimal for IPv4; for IPv6 lower-case hexadecimal with the longest
// run of two or more zero groups (the first of equal runs) written "::".
std::string ipText(const IPAddr& a);

// Whether the address lies in one of the ranges that never leave the machine
// or its provider: private, loopback, link-local, unspecified, carrier-grade NAT.
bool isNonPublic(const IPAddr& a);

// The network `a` lies in, "2001:db8:1::/64": the first `bits` bits kept,
// the rest zeroed (IPv6 only).
std::string prefixText(const IPAddr& a, int bits);

}  // namespace brelt::diag
