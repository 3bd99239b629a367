// The host build's adapter list: the stand-in state's "adapters" file while
// the stand-in tools are in use, else Linux's own interfaces.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <charconv>
#include <map>
#include <system_error>

#include "base/strings.h"
#include "oslayer/ipv6.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace brelt::oslayer::internal {
namespace {

// The size is checked before the read, so an oversized file is refused without being loaded.
constexpr size_t kMaxAdaptersFile = 64 * 1024;

// "2001:db8::5/64"
bool addressWithLength(std::string_view text, AdapterAddress& out) {
  // The text splits at the first slash, and one without a slash is refused: there is no default
  // prefix length.
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), out.prefixLength);
  // std::from_chars stops quietly at the first character that is not a digit, so the end pointer
  // must reach the end of the text: "64x" parses as 64 but stops at the x and is refused, as "129"
  // is by the range.
  if (len.empty() || ec != std::errc() || end != len.data() + len.size() || out.prefixLength < 0 ||
      out.prefixLength > 128) {
    return false;
  }
  return inet_pton(AF_INET6, addr.c_str(), out.bytes.data()) == 1;
}

// One adapter per line: name, description, "up" or "down", then its
// addresses with their prefix lengths, all separated by tabs.
Result<std::vector<Adapter>> fromStateFile(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file means a machine without adapters, not an error.
  if (!std::filesystem::exists(file, ec)) return std::vector<Adapter>{};
  auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > kMaxAdaptersFile) return Failf("adapters (подделка): файл больше {} байт", kMaxAdaptersFile);
  BRELT_ASSIGN_OR_RETURN(std::string text, platform::ReadFile(file));
  std::vector<Adapter> out;
  for (std::string_view line : strings::Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string_view> f = strings::Split(line, '\t');
    // Three fields are enough, since an adapter may have no addresses. One bad line fails the
    // whole list.
    if (f.size() < 3 || (f[2] != "up" && f[2] != "down")) {
      return Failf("adapters (подделка): строка {} не разобрана", strings::Quote(line));
    }
    Adapter a{std::string(f[0]), std::string(f[1]), f[2] == "up", {}};
    for (size_t i = 3; i < f.size(); ++i) {
      AdapterAddress addr;
      if (!addressWithLength(f[i], addr)) return Failf("adapters (подделка): адрес {} не разобран", strings::Quote(f[i]));
      a.addrs.push_back(addr);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Counts the mask's set bits, which equals the prefix length because a netmask's ones are
// contiguous: eight bytes of 0xff give 64. An address without a mask counts as a single host, 128.
int maskLength(const sockaddr_in6* mask) {
  if (!mask) return 128;
  int bits = 0;
  for (uint8_t b : mask->sin6_addr.s6_addr) bits += std::popcount(b);
  return bits;
}

// getifaddrs gives one record per address, so an interface can turn up several times. The map
// merges its records by name, while `order` keeps the order of first appearance, which the sorted
// map would lose.
Result<std::vector<Adapter>> fromInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Failf("getifaddrs: {}", std::error_code(errno, std::generic_category()).message());
  std::map<std::string, Adapter> byName;
  std::vector<std::string> order;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    auto [slot, fresh] = byName.try_emplace(it->ifa_name);
    if (fresh) order.emplace_back(it->ifa_name);
    Adapter& a = slot->second;
    a.name = a.description = it->ifa_name;
    a.up = a.up || (it->ifa_flags & IFF_UP) != 0;
    // The adapter is already in the map here, so an interface without IPv6 is still listed, with
    // no addresses. ifa_addr may be null.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET6) continue;
    AdapterAddress addr;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), addr.bytes.begin());
    addr.prefixLength = maskLength(reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask));
    a.addrs.push_back(addr);
  }
  freeifaddrs(list);
  std::vector<Adapter> out;
  // Each name stands in `order` once, so no adapter is moved from twice.
  for (const std::string& name : order) out.push_back(std::move(byName[name]));
  return out;
}

}  // namespace

Result<std::vector<Adapter>> listAdapters() {
  std::string state = platform::GetEnv("BRELT_FAKE_STATE");
  if (!state.empty()) return fromStateFile(platform::Utf8ToPath(state) / "adapters");
  return fromInterfaces();
}

}  // namespace brelt::oslayer::internal
