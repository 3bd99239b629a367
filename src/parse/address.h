// IP address texts as the scripts print them, turned into one canonical form
// so that two texts naming the same address compare equal. The diagnostics
// print addresses with the same IPv6 group rules.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace brelt::parse {

enum class Zone { Refuse, Allow };

// The canonical text of an IPv4 address in dotted-decimal form (an octet with
// a leading zero is refused) or of an IPv6 address: lower-case hexadecimal,
// the longest run of two or more zero groups (the first of equal runs)
// written "::", an IPv4-mapped address as "::ffff:a.b.c.d", and a zone kept
// behind "%" when `zone` allows one. nullopt when the text is not an address.
std::optional<std::string> CanonicalAddress(std::string_view text, Zone zone);

// The sixteen bytes of an IPv6 address as eight lower-case hexadecimal groups
// with the longest run of two or more zero groups written "::" (no special
// form for IPv4-mapped addresses).
std::string IPv6Groups(const std::array<unsigned char, 16>& bytes);

}  // namespace brelt::parse
