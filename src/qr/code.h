// A QR Code symbol (ISO/IEC 18004) holding a byte string: byte mode,
// error-correction level M (about 15 % of the symbol recoverable), the
// smallest version 1–40 that holds the data, and the mask with the lowest
// penalty under the standard's four rules.
//
// THREAD-SAFETY: Encode is a pure function; a Code is an immutable value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelt::qr {

// The most bytes a symbol holds at level M (version 40).
inline constexpr size_t kMaxBytes = 2331;

// The most bytes a symbol of `version` (1..40) holds at level M.
size_t ByteCapacity(int version);

class Code {
 public:
  int version() const { return version_; }
  int mask() const { return mask_; }
  // Modules per side: 17 + 4 × version.
  int size() const { return size_; }
  // Whether the module in column x, row y (from the top left) is dark.
  bool dark(int x, int y) const { return modules_[static_cast<size_t>(y) * size_ + x] != 0; }

 private:
  friend Result<Code> Encode(std::string_view data);
  Code(int version, int mask, std::vector<uint8_t> modules)
      : version_(version), mask_(mask), size_(17 + 4 * version), modules_(std::move(modules)) {}

  int version_;
  int mask_;
  int size_;
  std::vector<uint8_t> modules_;
};

// The symbol for `data`; fails only when data exceeds kMaxBytes.
Result<Code> Encode(std::string_view data);

}  // namespace brelt::qr
