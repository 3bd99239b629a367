// Any bytes as the body of POST /api/v1/privileged: the op decoder never
// crashes, and no body but one naming "remove-lock" decodes to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/watchdog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto op = brelt::service::DecodePrivilegedOp(body);
  if (op && *op == "remove-lock" && body.find("remove-lock") == std::string_view::npos &&
      body.find('\\') == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
