// ParseProtectStatus on any bytes: no crash; the derived values follow the flags.
#include <cstdlib>

#include "parse/protect_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brelt::Result<brelt::parse::ProtectStatus> st = brelt::parse::ParseProtectStatus(text);
  if (!st.has_value()) return 0;
  if (st->Protected() != (st->FlagOn && st->PFRunning && st->RulesLoaded)) std::abort();
  return 0;
}
