// Any bytes through the captive probe reader and on into the gap: no crash,
// no sanitizer report; an accepted probe reads back the same once written out
// again; and whatever gap it yields passes the narrow check with one to nine
// single hosts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "captive/gap.h"
#include "captive/probe.h"

namespace {

std::string writeBack(const brelt::captive::Probe& p) {
  std::string out = "CAPTIVE-ПРОБА v1 код=" + std::to_string(p.Code) + "\n";
  if (!p.Redirect.empty()) out += "редирект " + p.Redirect + "\n";
  if (!p.Gateway.empty()) out += "шлюз " + p.Gateway + "\n";
  for (const std::string& ip : p.PortalIPs) out += "портал-ip " + ip + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelt::captive;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brelt::Result<Probe> p = ParseProbe(text);
  if (!p.has_value()) {
    if (!p.error().message().starts_with("проба captive: ")) std::abort();
    return 0;
  }
  if (p->Code < 0 || p->Code > 599) std::abort();
  brelt::Result<Probe> back = ParseProbe(writeBack(*p));
  if (!back.has_value() || back->Code != p->Code || back->Redirect != p->Redirect || back->Gateway != p->Gateway ||
      back->PortalIPs != p->PortalIPs) {
    std::abort();
  }

  Detection d = Detect(p->Code, p->Redirect);
  if (d.Decision == Decision::Open && !d.Portal.empty()) std::abort();
  brelt::Result<Gap> gap = BuildGap(p->Gateway, p->PortalIPs);
  if (!gap.has_value()) {
    if (!gap.error().message().starts_with("щель: ")) std::abort();
    return 0;
  }
  if (gap->Allowed.size() < 2 || gap->Allowed.size() > kMaxGapPrefixes) std::abort();
  if (!EnsureNarrow(gap->Allowed).has_value()) std::abort();
  for (const Prefix& pr : gap->Allowed) {
    Prefix again = Prefix::Parse(pr.String());
    if (!again.IsValid() || again.Bits() != again.Address().BitLen() || again.Address().Is4In6()) std::abort();
  }
  return 0;
}
