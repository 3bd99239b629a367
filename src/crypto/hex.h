// Lower-case hexadecimal, two digits per byte, high nibble first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelt::crypto {

std::string HexEncode(std::span<const uint8_t> bytes);
// Accepts either case; odd length or a non-hex digit is an error.
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace brelt::crypto
