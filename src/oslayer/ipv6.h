// The IPv6 exposure of the Windows seam (internal to oslayer, open to its
// tests): which global IPv6 addresses the desktop's adapters hold, which of
// the adapters is the tunnel's, and the reading in the "IPV6-ПРОБА v1" form
// the diagnostics read (diag/ipv6.h).
//
// The list of adapters is the one thin part that differs between the builds:
//   Windows — GetAdaptersAddresses (iphlpapi), IPv6 unicast addresses whose
//             duplicate-address detection has settled (preferred), with their
//             on-link prefix lengths; under wine it answers for the Linux
//             machine underneath;
//   host    — with the stand-in tools in use (their state folder named), the
//             state's "adapters" file, so tests and the demo choose the
//             answer (tests/fakes/README.md); otherwise Linux's own
//             interfaces (getifaddrs).
// Every decision on the list (which addresses are global, which adapter is
// the tunnel's) is made here, the same in both builds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelt::oslayer::internal {

struct AdapterAddress {
  std::array<uint8_t, 16> bytes{};
  int prefixLength = 0;  // on-link, 0..128
};

struct Adapter {
  std::string name;         // the friendly name the user sees ("Ethernet 2")
  std::string description;  // the driver's description ("Wintun Userspace Tunnel")
  bool up = false;
  std::vector<AdapterAddress> addrs;
};

// The adapters with their IPv6 unicast addresses.
Result<std::vector<Adapter>> listAdapters();

// A global unicast address that carries IPv6 traffic of its own: inside
// 2000::/3 (so neither link-local fe80::/10, unique-local fc00::/7, loopback
// nor multicast), and neither Teredo (2001::/32) nor 6to4 (2002::/16), whose
// packets travel inside IPv4 and so go where the tunnel and the lock send
// IPv4.
bool isGlobalUnicast(const std::array<uint8_t, 16>& a);

// Whether the adapter is the tunnel's: its name or description holds one of
// the marks of kTunnelAdapterMarks (ASCII case ignored).
bool isTunnelAdapter(const Adapter& a);

// What the reading says of the lock's IPv6 block: "да", "нет", "неизвестно".
std::string FormatIPv6Exposure(const std::vector<Adapter>& adapters, std::string_view block);

// Whether any adapter that is up holds a global address outside the tunnel.
bool exposedOutsideTunnel(const std::vector<Adapter>& adapters);

}  // namespace brelt::oslayer::internal
