#include "qr/penalty.h"

#include <cstdlib>

namespace brelt::qr::detail {
namespace {

constexpr size_t kWords = std::tuple_size_v<decltype(Line::w)>;

Line operator&(const Line& a, const Line& b) {
  Line r;
  for (size_t j = 0; j < kWords; ++j) r.w[j] = a.w[j] & b.w[j];
  return r;
}

// Every bit flipped, those past the line's end included.
Line operator~(const Line& a) {
  Line r;
  for (size_t j = 0; j < kWords; ++j) r.w[j] = ~a.w[j];
  return r;
}

// Equal modules: bit i set where a and b agree.
Line same(const Line& a, const Line& b) {
  Line r;
  for (size_t j = 0; j < kWords; ++j) r.w[j] = ~(a.w[j] ^ b.w[j]);
  return r;
}

// Bit i of the result is bit i + k of a (0 < k < 64): a look k modules on.
Line ahead(const Line& a, int k) {
  Line r;
  for (size_t j = 0; j < kWords; ++j) {
    r.w[j] = a.w[j] >> k;
    if (j + 1 < kWords) r.w[j] |= a.w[j + 1] << (64 - k);
  }
  return r;
}

// Bit i of the result is bit i - k of a (0 < k < 64), and `fill` for i < k:
// a look k modules back, with what lies before the line's start.
Line behind(const Line& a, int k, bool fill) {
  Line r;
  for (size_t j = kWords; j-- > 0;) {
    r.w[j] = a.w[j] << k;
    if (j > 0) r.w[j] |= a.w[j - 1] >> (64 - k);
  }
  if (fill) r.w[0] |= (uint64_t{1} << k) - 1;
  return r;
}

// Bits 0 .. n-1.
Line firstBits(int n) {
  Line r;
  for (size_t j = 0; j < kWords; ++j) {
    int left = n - static_cast<int>(j) * 64;
    r.w[j] = left >= 64 ? ~uint64_t{0} : left <= 0 ? 0 : (uint64_t{1} << left) - 1;
  }
  return r;
}

int count(const Line& a) {
  int n = 0;
  for (uint64_t w : a.w) n += std::popcount(w);
  return n;
}

// Rules 1 and 3 on one line of n modules.
int linePenalty(const Line& dark, int n) {
  // A run of L ≥ 5 equal modules costs L - 2: one per window of five equal
  // modules inside it (L - 4), and two more for the window that starts it.
  Line pair = same(dark, ahead(dark, 1)) & firstBits(n - 1);
  Line five = pair & ahead(pair, 1) & ahead(pair, 2) & ahead(pair, 3);
  Line runStart = five & ~behind(pair, 1, false);
  int score = count(five) + 2 * count(runStart);

  // Dark-light-dark-dark-dark-light-dark with light (or the border) on both
  // ends, each side with four light modules beside it, or light up to the
  // border, costs 40. Past the end, `light` is all ones: the border.
  Line light = ~dark;
  Line lightBefore = behind(light, 1, true);
  Line finder = dark & ahead(light, 1) & ahead(dark, 2) & ahead(dark, 3) & ahead(dark, 4) & ahead(light, 5) &
                ahead(dark, 6) & ahead(light, 7) & lightBefore;
  if (count(finder) == 0) return score;
  Line fourBefore = lightBefore & behind(light, 2, true) & behind(light, 3, true) & behind(light, 4, true);
  Line fourAfter = ahead(light, 7) & ahead(light, 8) & ahead(light, 9) & ahead(light, 10);
  return score + 40 * (count(finder & fourBefore) + count(finder & fourAfter));
}

}  // namespace

int Penalty(std::span<const Line> rows, std::span<const Line> cols) {
  const int n = static_cast<int>(rows.size());
  int score = 0;
  long dark = 0;
  const Line inner = firstBits(n - 1);
  for (int i = 0; i < n; ++i) {
    score += linePenalty(rows[i], n) + linePenalty(cols[i], n);
    dark += count(rows[i]);
    if (i + 1 < n) {
      // Rule 2: a module equal to its right, lower and lower-right neighbours.
      const Line& a = rows[i];
      const Line& b = rows[i + 1];
      score += 3 * count(same(a, ahead(a, 1)) & same(b, ahead(b, 1)) & same(a, b) & inner);
    }
  }
  long total = static_cast<long>(n) * n;
  score += 10 * static_cast<int>(std::labs(dark * 20 - total * 10) / total);
  return score;
}

}  // namespace brelt::qr::detail
