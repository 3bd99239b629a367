// Tar blocks made by hand, for archives our own writer refuses to make
// (names that climb out or are absolute, odd entry types, foreign magic):
// the reader's tests and the tests of code that reads packs from outside.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brelt::testing {

// An uncompressed tar header block with a valid checksum.
inline std::string RawTarHeader(std::string_view name, char type, uint64_t size,
                                std::string_view magic = std::string_view("ustar\0" "00", 8)) {
  std::array<char, 512> b{};
  std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(b.data() + 100, "0000644", 7);
  std::memcpy(b.data() + 108, "0000000", 7);
  std::memcpy(b.data() + 116, "0000000", 7);
  std::string sz = fmt::format("{:011o}", size);
  std::memcpy(b.data() + 124, sz.data(), 11);
  std::memcpy(b.data() + 136, "00000000000", 11);
  b[156] = type;
  std::memcpy(b.data() + 257, magic.data(), magic.size());
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  std::string s = fmt::format("{:06o}", sum);
  std::memcpy(b.data() + 148, s.data(), 6);
  b[154] = '\0';
  return std::string(b.data(), b.size());
}

// An entry's body padded to whole blocks.
inline std::string RawTarBody(std::string_view data) {
  std::string s(data);
  s.append((512 - data.size() % 512) % 512, '\0');
  return s;
}

// A regular file entry: its header and body.
inline std::string RawTarFile(std::string_view name, std::string_view data) {
  return RawTarHeader(name, '0', data.size()) + RawTarBody(data);
}

// The two zero blocks that end an archive.
inline std::string RawTarEnd() { return std::string(1024, '\0'); }

}  // namespace brelt::testing
