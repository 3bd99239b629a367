#include <array>
#include <cstring>
#include <ctime>

#include "crypto/random.h"
#include "update/swap_files.h"

namespace brelt::update {

std::string RandomDecimal() {
  std::array<uint8_t, 8> raw{};
  uint64_t n = 0;
  if (crypto::RandomBytes(raw).has_value()) {
    std::memcpy(&n, raw.data(), sizeof n);
  } else {
    // The name only has to be free, not secret: creation is exclusive.
    n = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&n)) ^ static_cast<uint64_t>(std::time(nullptr));
  }
  return std::to_string(n % 10000000000ULL);
}

}  // namespace brelt::update
