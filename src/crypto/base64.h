// Standard base64 (RFC 4648 section 4) with '=' padding, strict both ways:
// every text that decodes is the one text Base64Encode gives for its bytes.
// Decoding refuses a length that is not a multiple of four, missing or
// misplaced padding, non-zero bits left over in the last character, line
// breaks and blanks, and the characters of other alphabets ('-', '_').
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelt::crypto {

std::string Base64Encode(std::span<const uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);

Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace brelt::crypto
