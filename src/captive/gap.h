// The narrow gap through the lock for a hotel Wi-Fi login: the local gateway
// and the portal's own addresses, each as a single host, nothing more. Every
// doubtful input is refused rather than widened; the caller then keeps the
// full lock.
//
// THREAD-SAFETY: pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "captive/ip.h"

namespace brelt::captive {

// A portal may resolve to a few addresses; more looks like a request for
// broad access.
inline constexpr size_t kMaxPortalAddrs = 8;
// The gateway and the portal's addresses.
inline constexpr size_t kMaxGapPrefixes = kMaxPortalAddrs + 1;

inline constexpr std::string_view kGapReason = "вход в Wi-Fi: шлюз + портал";

struct Gap {
  std::vector<Prefix> Allowed;  // host prefixes: the gateway first, then the portal in order
  std::string Reason;
};

// The gap for `gateway` (a local address) and the portal's addresses; every
// refusal is a "щель: …" error, EnsureNarrow's among them unchanged.
Result<Gap> BuildGap(std::string_view gateway, std::span<const std::string> portalIPs);

// The address at its full length (32 or 128), without zone.
Prefix hostPrefix(const Addr& a);

// Private, link-local unicast or carrier-grade NAT: where a network's own
// gateway may sit. Loopback and public addresses are not.
bool isLocalGateway(const Addr& a);

// The last check before a gap reaches the seam: one to kMaxGapPrefixes valid
// prefixes, each a single unicast host (Addr::IsUnicast). An
// IPv4-mapped prefix is refused as no host: written with an IPv6 length it
// names a range, and the gap only ever holds IPv4 in its own form.
Status EnsureNarrow(std::span<const Prefix> prefixes);

}  // namespace brelt::captive
