// The IPv6 exposure through the Windows seam: the adapters' global IPv6
// addresses and whether the lock blocks IPv6 outside the tunnel.
//
// The lock script blocks IPv6 outside the tunnel with an outbound Windows
// firewall rule of its own, kLockIPv6Rule, added by "on" and removed by
// "off"; whether the rule is in place is netsh's exit code for showing it (a
// tool's words are in the system's language). The rule is asked for only
// when some address lies outside the tunnel: otherwise there is nothing for
// it to block and the reading says "неизвестно".
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "oslayer/ipv6.h"
#include "oslayer/tools.h"
#include "oslayer/windows_os.h"
#include "parse/address.h"

namespace brelt::oslayer {
namespace internal {
namespace {

// Happ brings its tunnel up on a Wintun adapter; what the adapter is called
// depends on Happ's version and settings, so both Happ's name and the
// Wintun driver's description count. Any other tunnel (another program's
// VPN) carries nothing of the protection and counts as outside.
constexpr std::array<std::string_view, 2> kTunnelAdapterMarks = {"happ", "wintun"};

// A bound on what the reading carries: no desktop has more addresses than
// this, and a name longer than this is cut.
constexpr size_t kMaxExposureAddresses = 64;
constexpr size_t kMaxAdapterName = 128;

// A name goes on one line of the reading, so whatever could end or garble
// the line goes; it is cut on a character boundary.
std::string adapterLabel(const Adapter& a) {
  std::string out;
  std::string_view rest = a.name.empty() ? a.description : a.name;
  while (!rest.empty() && out.size() < kMaxAdapterName) {
    auto [rune, len] = strings::DecodeRune(rest);
    bool valid = !(rune == strings::kRuneError && len == 1);
    if (valid && (strings::IsPrint(rune) || rune == ' ')) {
      out.append(rest.substr(0, len));
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
    rest.remove_prefix(std::max<size_t>(len, 1));
  }
  std::string trimmed(strings::TrimUnicodeSpace(out));
  return trimmed.empty() ? std::string("без имени") : trimmed;
}

}  // namespace

bool isGlobalUnicast(const std::array<uint8_t, 16>& a) {
  if ((a[0] & 0xe0) != 0x20) return false;
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0 && a[3] == 0) return false;  // Teredo
  if (a[0] == 0x20 && a[1] == 0x02) return false;                            // 6to4
  return true;
}

bool isTunnelAdapter(const Adapter& a) {
  return std::any_of(kTunnelAdapterMarks.begin(), kTunnelAdapterMarks.end(), [&](std::string_view mark) {
    return strings::ContainsFold(a.name, mark) || strings::ContainsFold(a.description, mark);
  });
}

bool exposedOutsideTunnel(const std::vector<Adapter>& adapters) {
  for (const Adapter& a : adapters) {
    if (!a.up || isTunnelAdapter(a)) continue;
    for (const AdapterAddress& addr : a.addrs) {
      if (isGlobalUnicast(addr.bytes)) return true;
    }
  }
  return false;
}

std::string FormatIPv6Exposure(const std::vector<Adapter>& adapters, std::string_view block) {
  std::string out = fmt::format("IPV6-ПРОБА v1 блокировка={}\n", block);
  size_t n = 0;
  for (const Adapter& a : adapters) {
    if (!a.up) continue;
    const char* tunnel = isTunnelAdapter(a) ? "да" : "нет";
    std::string label = adapterLabel(a);
    for (const AdapterAddress& addr : a.addrs) {
      if (!isGlobalUnicast(addr.bytes) || n == kMaxExposureAddresses) continue;
      std::array<unsigned char, 16> bytes;
      std::copy(addr.bytes.begin(), addr.bytes.end(), bytes.begin());
      out += fmt::format("адрес {}/{} туннель={} интерфейс {}\n", parse::IPv6Groups(bytes),
                         std::clamp(addr.prefixLength, 1, 128), tunnel, label);
      ++n;
    }
  }
  return out;
}

}  // namespace internal

namespace {

constexpr std::string_view kLockIPv6Rule = "Corvanta-protect-ipv6";

// "да" while the rule is in place; "неизвестно" when netsh cannot be asked.
std::string lockBlocksIPv6(const Context& ctx) {
  auto shown = internal::runExit(ctx, "netsh",
                                 {"advfirewall", "firewall", "show", "rule", fmt::format("name={}", kLockIPv6Rule)});
  if (!shown.has_value()) return "неизвестно";
  return shown->exitCode == 0 ? "да" : "нет";
}

}  // namespace

Result<std::string> WindowsOS::IPv6Exposure(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN_WRAP(std::vector<internal::Adapter> adapters, internal::listAdapters(),
                              "проба IPv6: адреса адаптеров");
  std::string block = "неизвестно";
  if (internal::exposedOutsideTunnel(adapters)) {
    block = lockBlocksIPv6(ctx);
    if (ctx.done()) return Fail(Error::wrap("проба IPv6", ctx.err()));
  }
  return internal::FormatIPv6Exposure(adapters, block);
}

}  // namespace brelt::oslayer
