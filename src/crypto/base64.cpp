/*
 * Converts between bytes and base64 text in groups of three bytes and four characters, each group
 * passing through a 24-bit value. The encoder reads kAlphabet and the decoder its inverse,
 * kReverse, computed from it at compile time, so the two tables cannot disagree.
 */
#include "crypto/base64.h"

#include <array>

namespace brelt::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> makeReverse() {
  std::array<int8_t, 256> r{};
  r.fill(kInvalid);
  for (int i = 0; i < 64; ++i) r[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr std::array<int8_t, 256> kReverse = makeReverse();

std::unexpected<Error> badChar(size_t pos) { return Failf("base64: недопустимый символ в позиции {}", pos); }

}  // namespace

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
  out += kAlphabet[v >> 18];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Mode mode) {
  // Declared outside the block because `text` is pointed at it and is read until the end. Error
  // positions then count without the line breaks.
  std::string unbroken;
  if (mode == Base64Mode::Lenient && text.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : text) {
      if (c != '\r' && c != '\n') unbroken += c;
    }
    text = unbroken;
  }
  if (text.size() % 4 != 0) return Failf("base64: длина {} не кратна 4", text.size());
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t q = 0; q < text.size(); q += 4) {
    bool last = q + 4 == text.size();
    // Padding may only close the last quantum: "xx==" or "xxx=".
    size_t pad = 0;
    if (last && text[q + 3] == '=') pad = text[q + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4 - pad; ++j) {
      // '=' is not in the alphabet, so padding in the wrong place is refused here. The unsigned
      // cast keeps bytes above 127 from becoming negative indexes.
      int8_t d = kReverse[static_cast<uint8_t>(text[q + j])];
      if (d == kInvalid) return badChar(q + j);
      v |= static_cast<uint32_t>(d) << (18 - 6 * j);
    }
    // With two pads only the top 8 of 24 bits are data, with one pad the top 16; the rest must be
    // zero. "QQ==" gives 0x410000 and passes as byte 0x41, while "QR==" gives 0x411000 and is
    // refused in strict mode.
    if (mode == Base64Mode::Strict && ((pad == 2 && (v & 0xffff) != 0) || (pad == 1 && (v & 0xff) != 0))) {
      return Failf("base64: лишние биты перед дополнением в позиции {}", q + 3 - pad);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace brelt::crypto
