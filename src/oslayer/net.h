// What the Windows seam asks of the network stack itself (internal to
// oslayer), the other thin part that differs between the builds:
//   Windows — the system's TCP table (GetExtendedTcpTable) and its resolver
//             (getaddrinfo, Winsock);
//   host    — the same from Linux (/proc/net/tcp and tcp6, getaddrinfo).
// Under wine the Windows calls answer from the Linux machine underneath, so
// tests on both builds see the same loopback connections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brelt::oslayer::internal {

// Whether some TCP connection of this machine is established to `ip` (an
// address text, IPv4 or IPv6) and `port`.
Result<bool> establishedTo(std::string_view ip, int64_t port);

// The addresses `host` resolves to, as texts, repeats dropped, in the
// resolver's order. The resolver cannot be interrupted: when the context
// ends first the call returns its error and the lookup finishes unseen.
Result<std::vector<std::string>> resolveHost(const Context& ctx, const std::string& host);

}  // namespace brelt::oslayer::internal
