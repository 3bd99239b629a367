// Any bytes as the body of POST or DELETE /api/v1/exceptions: the decoder
// never crashes and refuses only with errBadRequest, whose text the user sees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/feature_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelt::service;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = DecodeExcRequest(body);
  if (!r.has_value() && !r.error().is(errBadRequest)) std::abort();
  return 0;
}
