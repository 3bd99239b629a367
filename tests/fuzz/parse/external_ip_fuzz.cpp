// ParseExternalIP on any bytes: no crash, and an accepted address is already
// canonical (parsing its text again gives the same text).
#include <cstdlib>

#include "parse/external_ip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brelt::Result<std::string> ip = brelt::parse::ParseExternalIP(text);
  if (!ip.has_value()) return 0;
  brelt::Result<std::string> again = brelt::parse::ParseExternalIP(*ip);
  if (!again.has_value() || *again != *ip) std::abort();
  return 0;
}
