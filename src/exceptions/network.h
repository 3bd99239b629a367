// IP networks of the routing exceptions: an IPv4 or IPv6 address with a
// prefix length, held masked (host bits zero). Internal to this module.
//
// Parsing follows the usual strict forms: IPv4 in dotted-decimal with four
// octets and no leading zeros, IPv6 in the RFC 4291 text forms, the length in
// decimal without sign or leading zero and at most 32 or 128.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelt::exceptions {

struct Network {
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes
  bool v4 = true;
  int bits = 0;

  // Masked address "/" length; IPv6 in its canonical text.
  std::string String() const;
  // Same family and equal on the first min(bits) bits: one contains the other.
  bool Overlaps(const Network& other) const;
};

// "address/length" of either family (no IPv6 zone), masked.
std::optional<Network> ParseNetwork(std::string_view text);

// A single address as the network of full length; an IPv6 zone is dropped.
std::optional<Network> ParseAddressNetwork(std::string_view text);

// A strict IPv4 dotted quad.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text);

// Whether the text is an IPv6 address (zone allowed).
bool IsIPv6(std::string_view text);

}  // namespace brelt::exceptions
