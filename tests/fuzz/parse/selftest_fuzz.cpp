// ParseSelfTest on any bytes (the first byte picks the exit code, -1..4): no
// crash, an accepted run agrees with its exit code and counts, and its JSON
// form can be written.
#include <cstdlib>

#include "base/json.h"
#include "parse/selftest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int64_t exitCode = static_cast<int64_t>(data[0] % 6) - 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  brelt::Result<brelt::parse::SelfTest> t = brelt::parse::ParseSelfTest(text, exitCode);
  if (!t.has_value()) return 0;
  if (t->Greens + t->Warns + t->Fails != static_cast<int64_t>(t->Checks.size())) std::abort();
  const std::string& v = t->Verdict;
  bool agrees = (v == "green" && exitCode == 0 && t->Warns == 0 && t->Fails == 0) ||
                (v == "warn" && exitCode == 1 && t->Fails == 0) || (v == "red" && exitCode == 2) ||
                (v == "premature" && exitCode == 3 && t->Warns > 0 && t->Fails == 0);
  if (!agrees || (t->Mode != "online" && t->Mode != "offline")) std::abort();
  if (brelt::json::Encode(*t).empty()) std::abort();
  return 0;
}
