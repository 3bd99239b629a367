// Journal times: whatever Parse accepts, Format writes back and Parse reads
// as the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logs/instant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = brelt::logs::Instant::Parse(text);
  if (!parsed.has_value()) return 0;
  auto written = parsed->Format();
  if (!written.has_value()) std::abort();
  auto again = brelt::logs::Instant::Parse(*written);
  if (!again.has_value() || !(*again == *parsed)) std::abort();
  return 0;
}
