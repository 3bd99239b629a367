// Packet captures in the pcapng form pktmon writes, made by tests: IPv4 and
// IPv6 packets to a port, in Ethernet frames (with a VLAN tag if asked) or
// bare, in a capture of either byte order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace brelt::testing {

inline void PutBE16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xff);
}

// An IPv4 packet from 10.0.0.2 to `dst` with a UDP (17) or TCP (6) header
// whose destination port is `port`; `ident` is the IP packet's number.
inline std::string IPv4Packet(std::array<uint8_t, 4> dst, int protocol, uint16_t port, uint16_t ident) {
  size_t transport = protocol == 6 ? 20 : 8;
  std::string p(20 + transport + 12, '\0');
  p[0] = 0x45;
  PutBE16(p, 2, static_cast<uint16_t>(p.size()));
  PutBE16(p, 4, ident);
  p[8] = 64;
  p[9] = static_cast<char>(protocol);
  p[12] = 10, p[15] = 2;
  for (int i = 0; i < 4; ++i) p[16 + i] = static_cast<char>(dst[i]);
  PutBE16(p, 20, 50000);
  PutBE16(p, 22, port);
  return p;
}

// An IPv6 packet from fd00::2 to `dst` with a UDP header to `port`.
inline std::string IPv6Packet(std::array<uint8_t, 16> dst, uint16_t port, uint16_t srcPort = 50000) {
  std::string p(40 + 8 + 12, '\0');
  p[0] = 0x60;
  PutBE16(p, 4, 8 + 12);
  p[6] = 17;
  p[7] = 64;
  p[8] = static_cast<char>(0xfd), p[23] = 2;
  for (int i = 0; i < 16; ++i) p[24 + i] = static_cast<char>(dst[i]);
  PutBE16(p, 40, srcPort);
  PutBE16(p, 42, port);
  return p;
}

inline std::string EthernetFrame(const std::string& ip, bool vlan = false) {
  std::string f(12, '\x02');
  if (vlan) f += std::string("\x81\x00\x00\x07", 4);
  bool six = (static_cast<uint8_t>(ip[0]) >> 4) == 6;
  f += six ? std::string("\x86\xdd", 2) : std::string("\x08\x00", 2);
  return f + ip;
}

// A pcapng capture: one section, one interface of link type `link` (1:
// Ethernet, 101: bare IP), one enhanced packet block per frame.
inline std::string Pcapng(uint16_t link, const std::vector<std::string>& frames, bool bigEndian = false) {
  std::string out;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(bigEndian ? v >> (8 - 8 * i) : v >> (8 * i)));
  };
  u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u32(0xffffffff), u32(0xffffffff), u32(28);
  u32(1), u32(20), u16(link), u16(0), u32(0), u32(20);
  for (const std::string& f : frames) {
    uint32_t padded = static_cast<uint32_t>((f.size() + 3) / 4 * 4);
    uint32_t len = 32 + padded;
    u32(6), u32(len), u32(0), u32(0), u32(0), u32(static_cast<uint32_t>(f.size())), u32(static_cast<uint32_t>(f.size()));
    out += f;
    out.append(padded - f.size(), '\0');
    u32(len);
  }
  return out;
}

}  // namespace brelt::testing
