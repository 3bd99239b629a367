// The Windows adapter list: GetAdaptersAddresses for IPv6.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "oslayer/ipv6.h"
#include "platform/win/wide.h"

namespace brelt::oslayer::internal {

// Only settled addresses count: a tentative or duplicate one carries no
// traffic, and a deprecated one is kept for connections already open while
// a preferred one of the same network carries the new ones.
Result<std::vector<Adapter>> listAdapters() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // ULONGLONG cells keep the records the call writes aligned.
  std::vector<ULONGLONG> buf(16 * 1024 / sizeof(ULONGLONG));
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buf.size() * sizeof(ULONGLONG));
    rc = GetAdaptersAddresses(AF_INET6, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(size / sizeof(ULONGLONG) + 64);
  }
  if (rc == ERROR_NO_DATA) return std::vector<Adapter>{};
  if (rc != NO_ERROR) return Failf("GetAdaptersAddresses вернул код {}", rc);

  std::vector<Adapter> out;
  for (auto* it = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); it; it = it->Next) {
    Adapter a;
    if (it->FriendlyName) a.name = platform::internal::Narrow(it->FriendlyName);
    if (it->Description) a.description = platform::internal::Narrow(it->Description);
    a.up = it->OperStatus == IfOperStatusUp;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = it->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET6 || u->DadState != IpDadStatePreferred) continue;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      AdapterAddress addr;
      std::memcpy(addr.bytes.data(), in6->sin6_addr.s6_addr, 16);
      addr.prefixLength = u->OnLinkPrefixLength;
      a.addrs.push_back(addr);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace brelt::oslayer::internal
