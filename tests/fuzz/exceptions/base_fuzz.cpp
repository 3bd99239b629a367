// ParseBase on any bytes: no crash; the count is the number of networks; each
// network is held masked, so its text parses back to the same network.
#include <cstdlib>

#include "exceptions/base_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = brelt::exceptions::ParseBase(text);
  if (!r.has_value()) return 0;
  if (r->count != static_cast<int64_t>(r->networks.size()) || r->count == 0 || r->sha256.size() != 64) std::abort();
  for (const auto& n : r->networks) {
    auto back = brelt::exceptions::ParseNetwork(n.String());
    if (!back || back->String() != n.String() || back->bits != n.bits) std::abort();
  }
  return 0;
}
