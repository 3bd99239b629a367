// NormalizeTarget on any bytes: no crash; every refusal wraps ErrBadTarget;
// an accepted target is canonical (normalising it again changes nothing) and
// is either a masked IPv4 network or a lower-case ASCII domain.
#include <cstdlib>

#include "exceptions/network.h"
#include "exceptions/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = brelt::exceptions::NormalizeTarget(text);
  if (!r.has_value()) {
    if (!r.error().is(brelt::exceptions::ErrBadTarget)) std::abort();
    return 0;
  }
  auto again = brelt::exceptions::NormalizeTarget(*r);
  if (!again.has_value() || *again != *r) std::abort();
  if (r->find('/') != std::string::npos) {
    auto net = brelt::exceptions::ParseNetwork(*r);
    if (!net || !net->v4 || net->String() != *r) std::abort();
  } else {
    for (unsigned char c : *r) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) std::abort();
    }
  }
  return 0;
}
