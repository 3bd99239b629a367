#include "qr/penalty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "qr/code.h"

namespace brelt::qr::detail {
namespace {

// The scoring the packed one replaced, module by module; kept here as the
// definition the packed rules must reproduce exactly (any difference can
// change the chosen mask and so the printed symbol).
int referenceLine(std::span<const uint8_t> line) {
  std::array<int, kMaxSide> runs{};
  int count = 0;
  int score = 0;
  int n = static_cast<int>(line.size());
  for (int i = 0; i < n;) {
    int j = i;
    while (j < n && line[j] == line[i]) ++j;
    runs[count++] = j - i;
    if (j - i >= 5) score += 3 + (j - i - 5);
    i = j;
  }
  bool firstDark = n > 0 && line[0];
  auto lightSide = [&](int k) { return k < 0 || k >= count || k == 0 || k == count - 1 || runs[k] >= 4; };
  for (int k = 0; k + 5 <= count; ++k) {
    bool dark = (k % 2 == 0) == firstDark;
    if (!dark || runs[k] != 1 || runs[k + 1] != 1 || runs[k + 2] != 3 || runs[k + 3] != 1 || runs[k + 4] != 1) {
      continue;
    }
    if (lightSide(k - 1)) score += 40;
    if (lightSide(k + 5)) score += 40;
  }
  return score;
}

int referencePenalty(const std::vector<uint8_t>& m, int side) {
  auto at = [&](int x, int y) { return m[static_cast<size_t>(y) * side + x]; };
  int score = 0;
  std::vector<uint8_t> column(side);
  for (int i = 0; i < side; ++i) {
    score += referenceLine(std::span<const uint8_t>(m).subspan(static_cast<size_t>(i) * side, side));
    for (int y = 0; y < side; ++y) column[y] = at(i, y);
    score += referenceLine(column);
  }
  for (int y = 0; y + 1 < side; ++y) {
    for (int x = 0; x + 1 < side; ++x) {
      uint8_t c = at(x, y);
      if (c == at(x + 1, y) && c == at(x, y + 1) && c == at(x + 1, y + 1)) score += 3;
    }
  }
  long dark = std::count(m.begin(), m.end(), 1);
  long total = static_cast<long>(m.size());
  score += 10 * static_cast<int>(std::labs(dark * 20 - total * 10) / total);
  return score;
}

int packedPenalty(const std::vector<uint8_t>& m, int side) {
  std::vector<Line> rows(side), cols(side);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      if (m[static_cast<size_t>(y) * side + x]) rows[y].set(x), cols[x].set(y);
    }
  }
  return Penalty(rows, cols);
}

// Random symbols of every side, from sparse to dense, some built from runs
// of chosen lengths so that long runs and 1:1:3:1:1 patterns (at the edges
// too) turn up far more often than by chance.
TEST(QrPenalty, PackedRulesEqualTheModuleByModuleOnes) {
  std::mt19937 rng(20261218);
  for (int version = 1; version <= 40; ++version) {
    const int side = 17 + 4 * version;
    for (int trial = 0; trial < 12; ++trial) {
      std::vector<uint8_t> m(static_cast<size_t>(side) * side);
      if (trial % 3 == 0) {
        std::bernoulli_distribution dark(0.1 + 0.8 * (trial / 12.0));
        for (auto& c : m) c = dark(rng);
      } else {
        static constexpr int kRuns[] = {1, 1, 3, 1, 1, 4, 5, 2, 7, 1};
        std::uniform_int_distribution<int> pick(0, std::size(kRuns) - 1);
        uint8_t colour = rng() & 1;
        for (size_t i = 0; i < m.size();) {
          for (int k = kRuns[pick(rng)]; k > 0 && i < m.size(); --k) m[i++] = colour;
          colour ^= 1;
        }
      }
      ASSERT_EQ(packedPenalty(m, side), referencePenalty(m, side)) << "version " << version << ", trial " << trial;
    }
  }
}

// The smallest lines where each rule fires, at the edges and inside.
TEST(QrPenalty, SingleLinesAtTheEdges) {
  const std::vector<std::string> lines = {
      "101110100000000000000",  // finder at the start, light after
      "000000000000001011101",  // finder at the end
      "001011101000000000000",  // light before too short, not the line's start
      "000010111010000000000",  // four light on both sides
      "111110000011111000001",  // runs of five
      "111111111111111111111",  // one long run
      "010101010101010101010",
  };
  for (const std::string& text : lines) {
    const int side = static_cast<int>(text.size());
    std::vector<uint8_t> m(static_cast<size_t>(side) * side, 0);
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) m[static_cast<size_t>(y) * side + x] = text[(x + y) % side] == '1';
    }
    EXPECT_EQ(packedPenalty(m, side), referencePenalty(m, side)) << text;
  }
}

// Encode scores the real masked symbols: its per-mask penalties equal the
// reference ones, and the mask it picks is the first of the lowest.
TEST(QrPenalty, EncodeChoosesTheReferenceMask) {
  std::mt19937 rng(7);
  std::vector<std::string> inputs = {"", "a", "https://example.org/"};
  for (size_t n : {14, 15, 100, 500, 1000, 1500, 2000, 2331}) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    inputs.push_back(s);
  }
  for (int i = 0; i < 60; ++i) {
    std::string s(static_cast<size_t>(rng() % 400), '\0');
    for (auto& c : s) c = static_cast<char>('0' + rng() % 75);
    inputs.push_back(s);
  }
  for (const std::string& data : inputs) {
    SCOPED_TRACE(data.size());
    auto code = Encode(data);
    ASSERT_TRUE(code.has_value());
    const int side = code->size();
    std::vector<std::vector<uint8_t>> symbols = MaskedSymbols(data);
    ASSERT_EQ(symbols.size(), 8u);
    std::array<int, 8> packed = MaskPenalties(data);
    std::array<int, 8> reference{};
    for (int mask = 0; mask < 8; ++mask) reference[mask] = referencePenalty(symbols[mask], side);
    EXPECT_EQ(packed, reference);
    int best = static_cast<int>(std::min_element(reference.begin(), reference.end()) - reference.begin());
    EXPECT_EQ(code->mask(), best);
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        ASSERT_EQ(code->dark(x, y), symbols[best][static_cast<size_t>(y) * side + x] != 0) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace brelt::qr::detail
