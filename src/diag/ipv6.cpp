/*
 * Parses the desktop's IPv6 reading and decides whether addresses outside the tunnel expose the
 * user. The header line gives the state of the block and must come first; each later line becomes
 * one IPv6Address, and one bad line fails the whole reading. IPv6Leak then keeps the addresses
 * outside the tunnel and consults the block state only if there are some. Messages show interface
 * names with shortened prefixes, not full addresses.
 */
#include "diag/ipv6.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "diag/address.h"

namespace brelt::diag {
namespace {

constexpr std::string_view kIPv6Header = "IPV6-ПРОБА v1 блокировка=";
constexpr std::string_view kIPv6AddressWord = "адрес";
constexpr std::string_view kIPv6InterfaceWord = "интерфейс";

// The page names a network, never a device: an address's bits past the
// /64 that a network hands out identify the computer.
constexpr int kShownPrefixBits = 64;

// Unknown is a valid answer from the desktop, while nullopt means the word was not recognised and
// makes the reading fail.
std::optional<IPv6Block> ipv6BlockOf(std::string_view value) {
  if (value == "да") return IPv6Block::Blocked;
  if (value == "нет") return IPv6Block::Open;
  if (value == "неизвестно") return IPv6Block::Unknown;
  return std::nullopt;
}

std::optional<bool> ipv6YesNo(std::string_view value) {
  if (value == "да") return true;
  if (value == "нет") return false;
  return std::nullopt;
}

// Accepts 1 to 128 with nothing after the digits, so "0", "129" and "64x" all give nullopt.
std::optional<int> ipv6PrefixLength(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 128) return std::nullopt;
  return v;
}

// "адрес A/N туннель=да|нет интерфейс NAME…"
Result<IPv6Address> ipv6AddressLine(std::string_view line) {
  std::vector<std::string_view> f = strings::UnicodeFields(line);
  // The field count is checked first because f[2] may not exist. A missing or unrecognised tunnel
  // value leaves nullopt, which the next test reports together with the other malformed shapes.
  std::optional<bool> tunnel = f.size() >= 5 && f[2].starts_with("туннель=")
                                   ? ipv6YesNo(f[2].substr(std::string_view("туннель=").size()))
                                   : std::nullopt;
  if (f.size() < 5 || f[0] != kIPv6AddressWord || !tunnel || f[3] != kIPv6InterfaceWord) {
    return Failf("проба IPv6: неожиданная строка {}", strings::Quote(line));
  }
  std::string_view written = f[1];
  size_t slash = written.find('/');
  std::optional<IPAddr> addr = slash == std::string_view::npos ? std::nullopt : parseIP(written.substr(0, slash));
  std::optional<int> bits = slash == std::string_view::npos ? std::nullopt : ipv6PrefixLength(written.substr(slash + 1));
  if (!addr || addr->v4 || !bits) return Failf("проба IPv6: {} не адрес IPv6 с длиной префикса", strings::Quote(written));
  // The name is cut from the line itself, not rebuilt from fields, so its inner blanks survive:
  // "Ethernet 2" is two fields but one name. The pointer difference is valid only while the fields
  // are views into the same line.
  const char* nameStart = f[4].data();
  std::string_view name = strings::TrimUnicodeSpace(line.substr(static_cast<size_t>(nameStart - line.data())));
  return IPv6Address{std::string(name), *tunnel, ipText(*addr), *bits};
}

// "Ethernet 2 (2001:db8:1::/64)" per address, sorted, repeats dropped.
std::string ipv6Listed(const std::vector<const IPv6Address*>& addrs) {
  std::vector<std::string> items;
  for (const IPv6Address* a : addrs) {
    std::optional<IPAddr> ip = parseIP(a->Address);
    // A longer prefix is cut to 64 bits and a shorter one is kept: /128 is shown as /64, while /56
    // stays /56. An address that does not parse is shown as "?", which matters when the exposure
    // was not filled by the parser above.
    std::string prefix = ip ? prefixText(*ip, std::min(a->PrefixLength, kShownPrefixBits)) : std::string("?");
    items.push_back(fmt::format("{} ({})", a->Interface, prefix));
  }
  // unique drops only neighbours, so the sort must come first. Two addresses of one interface in
  // the same /64 then appear once.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return strings::Join(items, ", ");
}

}  // namespace

Result<IPv6Exposure> ParseIPv6Exposure(std::string_view output) {
  IPv6Exposure out;
  bool headerSeen = false;
  for (std::string_view raw : strings::Split(output, '\n')) {
    std::string_view line = strings::TrimUnicodeSpace(raw);
    if (line.empty()) continue;
    if (line.starts_with(kIPv6Header)) {
      if (headerSeen) return Fail("проба IPv6: шапка дважды");
      std::optional<IPv6Block> block = ipv6BlockOf(line.substr(kIPv6Header.size()));
      if (!block) return Failf("проба IPv6: блокировка {} не разобрана", strings::Quote(line.substr(kIPv6Header.size())));
      out.Block = *block;
      headerSeen = true;
      continue;
    }
    // Address lines before the header are refused, so no address is accepted without a known block
    // state.
    if (!headerSeen) return Failf("проба IPv6: неожиданная строка {}", strings::Quote(line));
    BRELT_ASSIGN_OR_RETURN(IPv6Address addr, ipv6AddressLine(line));
    out.Addresses.push_back(std::move(addr));
  }
  if (!headerSeen) return Failf("проба IPv6: нет шапки {}", strings::Quote(fmt::format("{}да|нет|неизвестно", kIPv6Header)));
  return out;
}

Verdict IPv6Leak(const IPv6Exposure& exposure) {
  std::vector<const IPv6Address*> outside;
  for (const IPv6Address& a : exposure.Addresses) {
    // The pointers refer to elements of the caller's vector and are used only during this call, so
    // nothing is copied.
    if (!a.Tunnel) outside.push_back(&a);
  }
  Verdict v{std::string(kIDIPv6), std::string(kTitleIPv6), Level::Ok, "", ""};
  if (outside.empty()) {
    v.Detail = exposure.Addresses.empty() ? "у компьютера нет внешних адресов IPv6 — мимо защиты IPv6 не уходит"
                                          : "внешний адрес IPv6 есть только у туннеля защиты";
    return v;
  }
  std::string where = ipv6Listed(outside);
  switch (exposure.Block) {
    case IPv6Block::Blocked:
      v.Detail = "защита закрывает IPv6 мимо туннеля; адреса IPv6 есть у: " + where;
      return v;
    case IPv6Block::Open:
      v.Level = Level::Bad;
      v.Detail = "IPv6 идёт мимо защиты, сайты могут увидеть ваш настоящий адрес: " + where;
      return v;
    case IPv6Block::Unknown:
      // Leaves the switch for the unchecked verdict below, because addresses outside the tunnel
      // with an unknown block prove neither a leak nor protection.
      break;
  }
  v.Level = Level::Unchecked;
  v.Detail = "у компьютера есть адреса IPv6 мимо туннеля: " + where;
  v.Gate = "не удалось узнать, закрывает ли защита IPv6 — нажмите «Проверить сейчас» ещё раз через минуту";
  return v;
}

}  // namespace brelt::diag
