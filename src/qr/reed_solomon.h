// The error-correction arithmetic of QR symbols: Reed–Solomon check bytes
// over GF(256) (polynomial x^8+x^4+x^3+x^2+1), and the BCH-protected format
// and version words, for error-correction level M.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brelt::qr {

// The `degree` check bytes that follow `data` in one block (generator
// polynomial with roots α^0 … α^(degree-1)). degree is 1..30.
std::vector<uint8_t> ReedSolomonRemainder(std::span<const uint8_t> data, int degree);

// The 15 format bits (level M, mask 0..7) with their BCH code and the
// standard XOR mask applied; bit 14 is the first bit written.
uint16_t FormatBits(int mask);

// The 18 version bits (version 7..40) with their BCH code.
uint32_t VersionBits(int version);

}  // namespace brelt::qr
