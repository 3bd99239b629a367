// Any bytes through the IPv6 exposure reader: no crash, no sanitizer report,
// and an accepted reading reads back the same once written out again; its
// verdict is always made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "diag/ipv6.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelt::diag;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brelt::Result<IPv6Exposure> p = ParseIPv6Exposure(text);
  if (!p.has_value()) {
    if (!p.error().message().starts_with("проба IPv6: ")) std::abort();
    return 0;
  }
  const char* block = p->Block == IPv6Block::Blocked ? "да" : p->Block == IPv6Block::Open ? "нет" : "неизвестно";
  std::string again = fmt::format("IPV6-ПРОБА v1 блокировка={}\n", block);
  for (const IPv6Address& a : p->Addresses) {
    if (a.Interface.empty() || a.PrefixLength < 1 || a.PrefixLength > 128) std::abort();
    again += fmt::format("адрес {}/{} туннель={} интерфейс {}\n", a.Address, a.PrefixLength, a.Tunnel ? "да" : "нет",
                         a.Interface);
  }
  brelt::Result<IPv6Exposure> back = ParseIPv6Exposure(again);
  if (!back.has_value() || back->Block != p->Block || back->Addresses != p->Addresses) std::abort();
  Verdict v = IPv6Leak(*p);
  if (v.ID != "ipv6" || v.Detail.empty()) std::abort();
  return 0;
}
