// ParseSubscription on any bytes: no crash, and an accepted subscription has
// a named profile and at least one vless link.
#include <cstdlib>

#include "parse/subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brelt::Result<brelt::parse::Subscription> sub = brelt::parse::ParseSubscription(text);
  if (!sub.has_value()) return 0;
  if (sub->ProfileName.empty() || sub->VlessLinks.empty()) std::abort();
  if (!sub->HappLink.starts_with("happ://routing/onadd/")) std::abort();
  for (const auto& link : sub->VlessLinks) {
    if (!link.starts_with("vless://")) std::abort();
  }
  return 0;
}
