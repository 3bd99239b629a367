/*
 * Draws random bytes, shapes them into a UUID or a hexadecimal path, and repeats the draw on a
 * collision. The two generators know nothing of the values in use; pick compares, taking a
 * generator as its draw function.
 */
#include "device/fresh.h"

#include <array>

#include "crypto/hex.h"
#include "crypto/random.h"
#include "device/errors.h"

namespace brelt::device {
namespace {

Status readRandom(const RandFunc& rand, std::span<uint8_t> out) {
  Status st = rand ? rand(out) : crypto::RandomBytes(out);
  if (!st.has_value()) return FailWrap("device: нет случайности", st.error());
  return Ok();
}

}  // namespace

brelt::Result<std::string> NewUUID(const RandFunc& rand) {
  std::array<uint8_t, 16> b{};
  BRELT_TRY(readRandom(rand, b));
  // Byte 6 keeps its low four bits and byte 8 its low six: 0xab becomes 0x4b in the first, 0xff
  // becomes 0xbf in the second.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::span<const uint8_t> s(b);
  return fmt::format("{}-{}-{}-{}-{}", crypto::HexEncode(s.subspan(0, 4)), crypto::HexEncode(s.subspan(4, 2)),
                     crypto::HexEncode(s.subspan(6, 2)), crypto::HexEncode(s.subspan(8, 2)),
                     crypto::HexEncode(s.subspan(10, 6)));
}

brelt::Result<std::string> NewSubPath(const RandFunc& rand) {
  std::array<uint8_t, 12> b{};
  BRELT_TRY(readRandom(rand, b));
  return crypto::HexEncode(b);
}

brelt::Result<std::string> pick(const std::function<brelt::Result<std::string>()>& draw, const std::set<std::string>& inUse) {
  // The bound ends the search when a source keeps repeating itself, which would otherwise loop
  // forever.
  for (int i = 0; i < kPickAttempts; ++i) {
    BRELT_ASSIGN_OR_RETURN(std::string v, draw());
    if (!inUse.contains(v)) return v;
  }
  return Fail(errNoFreeValue);
}

}  // namespace brelt::device
