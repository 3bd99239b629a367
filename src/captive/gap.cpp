/*
 * Turns a gateway and portal addresses given as text into prefixes of single hosts, or refuses the
 * whole request at the first one that does not fit. BuildGap parses and normalises each address,
 * then passes the finished set through EnsureNarrow, which checks it again without relying on how
 * it was built.
 */
#include "captive/gap.h"

#include <optional>

#include <fmt/format.h>

namespace brelt::captive {
namespace {

constexpr std::string_view kTooMany = "щель: слишком много адресов портала — подозрение на широкий доступ";

constexpr std::string_view kNotUnicast = "не unicast (unspecified, loopback, broadcast или multicast)";

// An address of the gap in its own family (IPv4-mapped counted as IPv4). A
// gap lets one host through: an address that names none (this machine, a
// group, everyone on the segment) has no place in it.
std::optional<Addr> gapAddr(std::string_view text) {
  std::optional<Addr> a = Addr::Parse(text);
  if (!a) return std::nullopt;
  Addr u = a->Unmap();
  if (!u.IsUnicast()) return std::nullopt;
  return u;
}

}  // namespace

Result<Gap> BuildGap(std::string_view gateway, std::span<const std::string> portalIPs) {
  std::optional<Addr> gw = gapAddr(gateway);
  if (!gw || !isLocalGateway(*gw)) {
    return Fail("щель: шлюз не годится (пуст, не IP, unspecified или публичный адрес)");
  }
  if (portalIPs.empty()) return Fail("щель: нет ни одного адреса портала — сузить точно нельзя");
  // Counts entries as given, so duplicates use up the limit too.
  if (portalIPs.size() > kMaxPortalAddrs) return Fail(std::string(kTooMany));

  Gap g;
  g.Allowed.push_back(hostPrefix(*gw));
  for (const std::string& ip : portalIPs) {
    std::optional<Addr> a = gapAddr(ip);
    // One bad address fails the request; dropping it quietly would open a gap that differs from
    // what was asked.
    if (!a) return Failf("щель: адрес портала не годится (не IP или {})", kNotUnicast);
    g.Allowed.push_back(hostPrefix(*a));
  }
  BRELT_TRY(EnsureNarrow(g.Allowed));
  g.Reason = std::string(kGapReason);
  return g;
}

Prefix hostPrefix(const Addr& a) { return Prefix::From(a.WithoutZone(), a.BitLen()); }

bool isLocalGateway(const Addr& a) { return a.IsPrivate() || a.IsLinkLocalUnicast() || a.IsCarrierGradeNAT(); }

Status EnsureNarrow(std::span<const Prefix> prefixes) {
  if (prefixes.empty()) return Fail("щель: пустой набор");
  if (prefixes.size() > kMaxGapPrefixes) return Fail(std::string(kTooMany));
  for (const Prefix& p : prefixes) {
    if (!p.IsValid()) return Failf("щель: негодный префикс {}", p.String());
    const Addr& a = p.Address();
    if (a.Is4In6() || p.Bits() != a.BitLen()) return Failf("щель: префикс {} не хост — выпускает диапазон", p.String());
    if (!a.IsUnicast()) return Failf("щель: префикс {} — {}", p.String(), kNotUnicast);
  }
  return Ok();
}

}  // namespace brelt::captive
