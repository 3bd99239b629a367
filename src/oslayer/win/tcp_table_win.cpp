// The Windows TCP table: GetExtendedTcpTable for IPv4 and IPv6.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "oslayer/net.h"

namespace brelt::oslayer::internal {
namespace {

// The table of one family, grown until it fits.
std::vector<char> tcpTable(ULONG family, TCP_TABLE_CLASS cls) {
  std::vector<char> buf(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    // `size` goes in as the buffer's length and comes back as the length needed when the buffer is
    // too small.
    DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, cls, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    // The spare 4096 bytes leave room for connections that open before the next call.
    buf.resize(size + 4096);
  }
  // An empty buffer stands for failure; establishedTo then passes over that family's table.
  return {};
}

}  // namespace

// An IPv4 address is looked for in both tables, because a dual-stack IPv6 socket lists its IPv4
// peer as ::ffff:a.b.c.d.
Result<bool> establishedTo(std::string_view ip, int64_t port) {
  std::string text(ip);
  std::array<uint8_t, 16> want{};
  // inet_pton writes network byte order, as the tables do, so addresses are compared byte for byte
  // without swapping.
  bool four = inet_pton(AF_INET, text.c_str(), want.data()) == 1;
  if (!four && inet_pton(AF_INET6, text.c_str(), want.data()) != 1) {
    return Failf("таблица TCP: {} не IP-адрес", text);
  }
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (four) {
    std::vector<char> buf = tcpTable(AF_INET, TCP_TABLE_BASIC_ALL);
    if (!buf.empty()) {
      auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buf.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW& row = table->table[i];
        // The port sits in the low 16 bits in network byte order: 443 (0x01BB) reads as 0xBB01 on
        // a little-endian machine until ntohs swaps it.
        if (row.dwState != MIB_TCP_STATE_ESTAB || ntohs(static_cast<u_short>(row.dwRemotePort)) != port) continue;
        if (std::memcmp(&row.dwRemoteAddr, want.data(), 4) == 0) return true;
      }
    }
  }
  // GetExtendedTcpTable has no basic table class for IPv6, hence the one with process ids, which
  // go unused here.
  std::vector<char> buf6 = tcpTable(AF_INET6, TCP_TABLE_OWNER_PID_ALL);
  if (!buf6.empty()) {
    auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf6.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (row.dwState != MIB_TCP_STATE_ESTAB || ntohs(static_cast<u_short>(row.dwRemotePort)) != port) continue;
      if (!four && std::memcmp(row.ucRemoteAddr, want.data(), 16) == 0) return true;
      if (four && std::memcmp(row.ucRemoteAddr, kMapped, 12) == 0 &&
          std::memcmp(row.ucRemoteAddr + 12, want.data(), 4) == 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace brelt::oslayer::internal
