#include "qr/reed_solomon.h"

#include <array>
#include <utility>

namespace brelt::qr {
namespace {

struct Field {
  std::array<uint8_t, 512> exp{};  // doubled so a sum of two logs needs no reduction
  std::array<int, 256> log{};
};

constexpr Field kField = [] {
  Field f;
  int x = 1;
  for (int i = 0; i < 255; ++i) {
    f.exp[i] = static_cast<uint8_t>(x);
    f.log[x] = i;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  for (int i = 255; i < 512; ++i) f.exp[i] = f.exp[i - 255];
  return f;
}();

uint8_t multiply(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kField.exp[kField.log[a] + kField.log[b]];
}

// The generator polynomial (x+α^0)(x+α^1)…(x+α^(degree-1)) without its
// leading 1, coefficients of x^(degree-1) down to x^0.
std::vector<uint8_t> generator(int degree) {
  std::vector<uint8_t> low{1};  // lowest power first
  uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    std::vector<uint8_t> next(low.size() + 1, 0);
    for (size_t k = 0; k < low.size(); ++k) {
      next[k + 1] ^= low[k];
      next[k] ^= multiply(low[k], root);
    }
    low = std::move(next);
    root = multiply(root, 2);
  }
  return std::vector<uint8_t>(low.rbegin() + 1, low.rend());
}

// Remainder of `value` (already shifted left by the code length) divided by
// `poly`, where poly has `polyBits` bits.
uint32_t bchRemainder(uint32_t value, uint32_t poly, int polyBits) {
  for (int bit = 31; bit >= polyBits - 1; --bit) {
    if (value & (1u << bit)) value ^= poly << (bit - (polyBits - 1));
  }
  return value;
}

}  // namespace

std::vector<uint8_t> ReedSolomonRemainder(std::span<const uint8_t> data, int degree) {
  std::vector<uint8_t> g = generator(degree);
  std::vector<uint8_t> rem(degree, 0);
  for (uint8_t b : data) {
    uint8_t factor = b ^ rem.front();
    rem.erase(rem.begin());
    rem.push_back(0);
    for (int i = 0; i < degree; ++i) rem[i] ^= multiply(g[i], factor);
  }
  return rem;
}

uint16_t FormatBits(int mask) {
  constexpr uint32_t kLevelM = 0b00;
  uint32_t data = kLevelM << 3 | static_cast<uint32_t>(mask & 7);
  uint32_t bits = data << 10 | bchRemainder(data << 10, 0x537, 11);
  return static_cast<uint16_t>(bits ^ 0x5412);
}

uint32_t VersionBits(int version) {
  uint32_t data = static_cast<uint32_t>(version);
  return data << 12 | bchRemainder(data << 12, 0x1F25, 13);
}

}  // namespace brelt::qr
