// Standard base64 (RFC 4648 section 4) with '=' padding, strict both ways:
// every text that decodes is the one text Base64Encode gives for its bytes.
// Decoding refuses a length that is not a multiple of four, missing or
// misplaced padding, non-zero bits left over in the last character, line
// breaks and blanks, and the characters of other alphabets ('-', '_').
//
// The lenient mode reads texts that other programs' encoders wrote (the happ
// link of a subscription): line breaks (CR, LF) anywhere are skipped and the
// unused bits of the last character are not checked, as Go's
// base64.StdEncoding reads. Padding stays required.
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

enum class Base64Mode { Strict, Lenient };

Result<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Mode mode = Base64Mode::Strict);

}  // namespace brelt::crypto
