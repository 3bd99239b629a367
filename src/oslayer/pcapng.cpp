/*
 * Counts the packets sent to port 53 in a pcapng capture, in total and per destination address,
 * and formats the count as a text reading. CountDNSQueries walks the file block by block, keeping
 * the current section's byte order and interface link types; packets go through Counter to
 * frameQuery, which strips the link layer, and on to the IPv4 or IPv6 parser. A packet whose IP
 * bytes were already seen is skipped, so identical copies from several interfaces count once. A
 * block with a bad length fails the whole count.
 */
#include "oslayer/pcapng.h"

#include <array>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "parse/address.h"

namespace brelt::oslayer::internal {
namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterface = 1;
constexpr uint32_t kOldPacket = 2;
constexpr uint32_t kSimplePacket = 3;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrder = 0x1A2B3C4D;

constexpr uint16_t kLinkEthernet = 1;
constexpr uint16_t kLinkRaw = 101;
constexpr uint16_t kLinkIPv4 = 228;
constexpr uint16_t kLinkIPv6 = 229;

constexpr int kDNSPort = 53;

// Packet headers are in network order whatever the section's byte order, so they do not go through
// Reader.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Reads the section's numbers in the byte order its header declared.
struct Reader {
  bool swap = false;
  uint32_t u32(const uint8_t* p) const {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
  }
  uint16_t u16(const uint8_t* p) const {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return swap ? __builtin_bswap16(v) : v;
  }
};

std::string addressText(const uint8_t* a, bool six) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (six && std::memcmp(a, kMapped, 12) == 0) return addressText(a + 12, false);
  if (!six) return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  std::array<unsigned char, 16> bytes;
  std::memcpy(bytes.data(), a, 16);
  return parse::IPv6Groups(bytes);
}

struct Query {
  std::string resolver;
  std::string_view ip;  // the packet's IP bytes, which tell copies apart
};

// An IPv4 packet to port 53 (a first or only fragment).
std::optional<Query> ipv4Query(std::string_view ip) {
  auto* p = reinterpret_cast<const uint8_t*>(ip.data());
  if (ip.size() < 20) return std::nullopt;
  size_t header = static_cast<size_t>(p[0] & 0x0f) * 4;
  int protocol = p[9];
  bool laterFragment = (be16(p + 6) & 0x1fff) != 0;
  if (header < 20 || ip.size() < header + 4 || laterFragment || (protocol != 6 && protocol != 17)) return std::nullopt;
  if (be16(p + header + 2) != kDNSPort) return std::nullopt;
  size_t total = std::min<size_t>(be16(p + 2), ip.size());
  // Cut to the packet's own length so link padding does not make two copies differ, but never
  // shorter than the ports just read.
  return Query{addressText(p + 16, false), ip.substr(0, std::max(total, header + 4))};
}

// An IPv6 packet to port 53, past the usual extension headers.
std::optional<Query> ipv6Query(std::string_view ip) {
  auto* p = reinterpret_cast<const uint8_t*>(ip.data());
  if (ip.size() < 40) return std::nullopt;
  int next = p[6];
  size_t at = 40;
  for (int hops = 0; hops < 8 && (next == 0 || next == 43 || next == 60 || next == 44); ++hops) {
    if (ip.size() < at + 8) return std::nullopt;
    if (next == 44 && (be16(p + at + 2) & 0xfff8) != 0) return std::nullopt;  // a later fragment
    // The length byte counts 8-byte units beyond the first: 0 is 8 bytes, 1 is 16. A fragment
    // header has no such byte and is fixed at 8.
    size_t len = next == 44 ? 8 : (static_cast<size_t>(p[at + 1]) + 1) * 8;
    next = p[at];
    at += len;
  }
  if ((next != 6 && next != 17) || ip.size() < at + 4 || be16(p + at + 2) != kDNSPort) return std::nullopt;
  // The payload length leaves out the fixed header: 28 means 68 bytes in all.
  size_t total = std::min<size_t>(40 + be16(p + 4), ip.size());
  return Query{addressText(p + 24, true), ip.substr(0, std::max(total, at + 4))};
}

std::optional<Query> ipQuery(std::string_view ip) {
  if (ip.empty()) return std::nullopt;
  int version = static_cast<uint8_t>(ip[0]) >> 4;
  if (version == 4) return ipv4Query(ip);
  if (version == 6) return ipv6Query(ip);
  return std::nullopt;
}

std::optional<Query> frameQuery(uint16_t link, std::string_view frame) {
  if (link == kLinkRaw || link == kLinkIPv4 || link == kLinkIPv6) return ipQuery(frame);
  if (link != kLinkEthernet || frame.size() < 14) return std::nullopt;
  auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  size_t at = 12;
  uint16_t type = be16(p + at);
  // Each VLAN tag puts 4 bytes before the real type, so one tag moves it from offset 12 to 16; the
  // size check covers the type read next.
  while ((type == 0x8100 || type == 0x88a8) && frame.size() >= at + 6) {
    at += 4;
    type = be16(p + at);
  }
  if (type != 0x0800 && type != 0x86dd) return std::nullopt;
  return ipQuery(frame.substr(at + 2));
}

struct Counter {
  DNSCount count;
  std::set<std::string, std::less<>> seen;

  void add(uint16_t link, std::string_view frame) {
    auto q = frameQuery(link, frame);
    if (!q || !seen.emplace(q->ip).second) return;
    ++count.total;
    ++count.perResolver[q->resolver];
  }
};

}  // namespace

Result<DNSCount> CountDNSQueries(std::string_view file) {
  auto* data = reinterpret_cast<const uint8_t*>(file.data());
  Reader rd;
  std::vector<uint16_t> links;  // the link type of each interface of the section
  Counter counter;
  size_t at = 0;
  while (at < file.size()) {
    if (file.size() - at < 12) return Fail("проба DNS: запись захвата обрезана");
    uint32_t rawType;
    std::memcpy(&rawType, data + at, 4);
    if (at == 0 && rawType != kSectionHeader) return Fail("проба DNS: захват не в формате pcapng");
    // This type reads the same in either byte order, so it is recognised before the order is
    // known.
    if (rawType == kSectionHeader) {
      uint32_t bom;
      std::memcpy(&bom, data + at + 8, 4);
      if (bom != kByteOrder && bom != __builtin_bswap32(kByteOrder)) return Fail("проба DNS: захват не в формате pcapng");
      rd.swap = bom != kByteOrder;
      // Interface numbers start again from 0 in each section.
      links.clear();
    }
    uint32_t type = rd.u32(data + at);
    uint32_t len = rd.u32(data + at + 4);
    // Twelve bytes hold the type, the length and its trailing copy; the minimum also guarantees
    // that the walk advances.
    if (len < 12 || len % 4 != 0 || len > file.size() - at) return Fail("проба DNS: запись захвата обрезана");
    const uint8_t* body = data + at + 8;
    size_t bodyLen = len - 12;
    if (type == kInterface && bodyLen >= 8) {
      links.push_back(rd.u16(body));
    } else if (type == kEnhancedPacket && bodyLen >= 20) {
      uint32_t iface = rd.u32(body);
      // Padding lies past the captured length, and a length larger than the body is clamped to it.
      size_t captured = std::min<size_t>(rd.u32(body + 12), bodyLen - 20);
      if (iface < links.size()) counter.add(links[iface], std::string_view(file).substr(at + 8 + 20, captured));
    } else if (type == kSimplePacket && bodyLen >= 4 && !links.empty()) {
      // A simple packet names no interface and belongs to the first one; padding at its end is cut
      // off by the IP length.
      counter.add(links[0], std::string_view(file).substr(at + 8 + 4, bodyLen - 4));
    } else if (type == kOldPacket && bodyLen >= 20) {
      uint16_t iface = rd.u16(body);
      size_t captured = std::min<size_t>(rd.u32(body + 12), bodyLen - 20);
      if (iface < links.size()) counter.add(links[iface], std::string_view(file).substr(at + 8 + 20, captured));
    }
    at += len;
  }
  // An empty file never enters the loop; without this check it would read as zero queries.
  if (file.empty()) return Fail("проба DNS: захват не в формате pcapng");
  return std::move(counter.count);
}

std::string FormatDNSProbe(const DNSCount& count) {
  std::string out = fmt::format("DNS-ПРОБА v1 пакетов={}\n", count.total);
  for (const auto& [addr, n] : count.perResolver) out += fmt::format("резолвер {} пакетов {}\n", addr, n);
  return out;
}

}  // namespace brelt::oslayer::internal
