// Mask scoring of a QR symbol on packed rows and columns: each line is a few
// 64-bit words, and the four penalty rules are counted with shifts, masks and
// population counts instead of a walk over every module.
//
// THREAD-SAFETY: pure functions.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brelt::qr::detail {

// The most modules on a side (version 40).
inline constexpr int kMaxSide = 17 + 4 * 40;

// One row or column: module i is bit i % 64 of word i / 64; bits past the
// line's end are clear.
struct Line {
  std::array<uint64_t, (kMaxSide + 63) / 64> w{};

  void set(int i) { w[static_cast<size_t>(i) / 64] |= uint64_t{1} << (i % 64); }
  void assign(int i, bool dark) {
    uint64_t bit = uint64_t{1} << (i % 64);
    uint64_t& word = w[static_cast<size_t>(i) / 64];
    word = dark ? word | bit : word & ~bit;
  }
  bool get(int i) const { return (w[static_cast<size_t>(i) / 64] >> (i % 64) & 1) != 0; }
};

// The penalty of the square symbol given by its rows and its columns (the
// same modules twice, `rows.size()` of each), under the standard's four
// rules: runs of five or more, 2×2 blocks, finder-like 1:1:3:1:1 runs with
// four light modules beside them, and the dark share's distance from half.
int Penalty(std::span<const Line> rows, std::span<const Line> cols);

// For tests: the symbol for `data` under each of the eight masks, format
// bits included (modules row by row, 1 for dark), and each mask's penalty as
// Encode scores it. Empty when data does not fit.
std::vector<std::vector<uint8_t>> MaskedSymbols(std::string_view data);
std::array<int, 8> MaskPenalties(std::string_view data);

}  // namespace brelt::qr::detail
