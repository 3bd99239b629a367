// Any bytes through the profile reader: no crash, no sanitizer report, and
// a profile that parses writes itself back into bytes that parse the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "schema/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto c = brelt::schema::Parse(bytes);
  if (!c.has_value()) return 0;
  std::string again = brelt::json::Encode(*c);
  auto back = brelt::schema::Parse(again);
  if (!back.has_value() || brelt::json::Encode(*back) != again) std::abort();
  return 0;
}
