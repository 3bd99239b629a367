// Whether IPv6 traffic can leave the desktop around the protection: the
// desktop seam's reading (format "IPV6-ПРОБА v1", owned here) of the global
// IPv6 addresses per interface and of whether the lock blocks IPv6 outside
// the tunnel, and the verdict over it.
//
//   IPV6-ПРОБА v1 блокировка=нет
//   адрес 2001:db8:1::5/64 туннель=нет интерфейс Ethernet 2
//   адрес 2001:db8:9::2/64 туннель=да интерфейс Happ
//
// "блокировка" is "да" (the lock blocks IPv6 outside the tunnel), "нет" or
// "неизвестно" (the desktop could not tell, or was not asked because no
// address lies outside the tunnel). Each address line names one global
// unicast address with its on-link prefix length, whether its interface is
// the tunnel's, and the interface's name, which runs to the end of the line
// and may hold blanks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diag/verdict.h"

namespace brelt::diag {

inline constexpr std::string_view kIDIPv6 = "ipv6";
inline constexpr std::string_view kTitleIPv6 = "IPv6 не идёт мимо защиты";

// Whether the lock blocks IPv6 outside the tunnel.
enum class IPv6Block : uint8_t { Blocked, Open, Unknown };

struct IPv6Address {
  std::string Interface;
  bool Tunnel = false;      // the interface is the tunnel's
  std::string Address;      // canonical text
  int PrefixLength = 0;     // 1..128, the on-link prefix
  bool operator==(const IPv6Address&) const = default;
};

struct IPv6Exposure {
  IPv6Block Block = IPv6Block::Unknown;
  std::vector<IPv6Address> Addresses;  // in the reading's order
};

// The reading; errors begin "проба IPv6: ".
Result<IPv6Exposure> ParseIPv6Exposure(std::string_view output);

// Verdict "ipv6": "ok" when no global address lies outside the tunnel or the
// lock blocks IPv6; "bad" naming each outside interface with its address's
// prefix (at most /64, never the whole address) when nothing blocks it;
// unchecked when the desktop could not tell whether the lock blocks it.
Verdict IPv6Leak(const IPv6Exposure& exposure);

}  // namespace brelt::diag
