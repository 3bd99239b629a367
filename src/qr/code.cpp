#include "qr/code.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>

#include "qr/penalty.h"
#include "qr/reed_solomon.h"

namespace brelt::qr {
namespace {

// Level M block structure per version (index 0 unused): check bytes per
// block and the number of blocks.
constexpr std::array<int, 41> kEccPerBlock = {0,  10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22,
                                              24, 24, 28, 28, 26, 26, 26, 26, 28, 28, 28, 28, 28, 28,
                                              28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};
constexpr std::array<int, 41> kBlocks = {0,  1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,
                                         9,  10, 10, 11, 13, 14, 16, 17, 17, 18, 20, 21, 23, 25,
                                         26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};

constexpr int kModeByte = 0b0100;

int sideOf(int version) { return 17 + 4 * version; }

int alignmentsPerAxis(int version) { return version == 1 ? 0 : version / 7 + 2; }

// Modules left for data and check bytes once every function pattern is
// drawn: finders with separators and format areas (3 × 64 + 31), timing
// lines, alignment patterns (less the ones sitting on a timing line, which
// share five modules with it) and the two version blocks.
int dataModules(int version) {
  int side = sideOf(version);
  int n = alignmentsPerAxis(version);
  int modules = side * side - 223 - 2 * (side - 16);
  if (n > 0) modules -= 25 * (n * n - 3) - 10 * (n - 2);
  if (version >= 7) modules -= 36;
  return modules;
}

int totalCodewords(int version) { return dataModules(version) / 8; }

int dataCodewords(int version) { return totalCodewords(version) - kEccPerBlock[version] * kBlocks[version]; }

int countBits(int version) { return version <= 9 ? 8 : 16; }

// Centres of the alignment patterns along one axis: 6, then evenly spaced
// (an even step) back from the far edge; version 32 has its own step.
std::vector<int> alignmentCentres(int version) {
  int n = alignmentsPerAxis(version);
  if (n == 0) return {};
  int last = sideOf(version) - 7;
  int step = version == 32 ? 26 : (last - 6 + 2 * (n - 1) - 1) / (2 * (n - 1)) * 2;
  std::vector<int> out(n);
  out[0] = 6;
  for (int i = n - 1, pos = last; i >= 1; --i, pos -= step) out[i] = pos;
  return out;
}

class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (length_ % 8 == 0) bytes_.push_back(0);
      if (value >> i & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (length_ % 8));
      ++length_;
    }
  }
  size_t length() const { return length_; }
  std::vector<uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  size_t length_ = 0;
};

std::vector<uint8_t> dataStream(std::string_view data, int version) {
  size_t capacity = static_cast<size_t>(dataCodewords(version)) * 8;
  BitWriter w;
  w.put(kModeByte, 4);
  w.put(static_cast<uint32_t>(data.size()), countBits(version));
  for (char c : data) w.put(static_cast<unsigned char>(c), 8);
  w.put(0, static_cast<int>(std::min<size_t>(4, capacity - w.length())));
  w.put(0, static_cast<int>((8 - w.length() % 8) % 8));
  for (uint32_t pad = 0xEC; w.length() < capacity; pad ^= 0xEC ^ 0x11) w.put(pad, 8);
  return std::move(w).take();
}

// Splits the data into blocks (the short ones first), adds each block's check
// bytes and interleaves: the i-th data byte of every block, then the i-th
// check byte of every block.
std::vector<uint8_t> codewords(std::span<const uint8_t> data, int version) {
  int blocks = kBlocks[version];
  int ecc = kEccPerBlock[version];
  int total = totalCodewords(version);
  int shortBlocks = blocks - total % blocks;
  int shortData = total / blocks - ecc;
  std::vector<std::span<const uint8_t>> parts;
  std::vector<std::vector<uint8_t>> checks;
  size_t offset = 0;
  for (int b = 0; b < blocks; ++b) {
    size_t len = static_cast<size_t>(shortData + (b >= shortBlocks ? 1 : 0));
    parts.push_back(data.subspan(offset, len));
    checks.push_back(ReedSolomonRemainder(parts.back(), ecc));
    offset += len;
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(total));
  for (int i = 0; i <= shortData; ++i) {
    for (const auto& p : parts) {
      if (static_cast<size_t>(i) < p.size()) out.push_back(p[i]);
    }
  }
  for (int i = 0; i < ecc; ++i) {
    for (const auto& c : checks) out.push_back(c[i]);
  }
  return out;
}

// The eight mask conditions on row y and column x.
template <class Visit>
void forMask(int mask, Visit&& visit) {
  switch (mask) {
    case 0: return visit([](int x, int y) { return (y + x) % 2 == 0; });
    case 1: return visit([](int, int y) { return y % 2 == 0; });
    case 2: return visit([](int x, int) { return x % 3 == 0; });
    case 3: return visit([](int x, int y) { return (y + x) % 3 == 0; });
    case 4: return visit([](int x, int y) { return (y / 2 + x / 3) % 2 == 0; });
    case 5: return visit([](int x, int y) { return (y * x) % 2 + (y * x) % 3 == 0; });
    case 6: return visit([](int x, int y) { return ((y * x) % 2 + (y * x) % 3) % 2 == 0; });
    default: return visit([](int x, int y) { return ((y + x) % 2 + (y * x) % 3) % 2 == 0; });
  }
}

// The format cells of a `side`-module symbol for `mask`, given to `set` as
// (x, y, dark): two copies of the 15 format bits and the dark module.
template <class Set>
void forFormatCells(int side, int mask, Set&& set) {
  uint16_t bits = FormatBits(mask);
  auto bit = [&](int i) { return (bits >> i & 1) != 0; };
  for (int i = 0; i <= 5; ++i) set(8, i, bit(i));
  set(8, 7, bit(6));
  set(8, 8, bit(7));
  set(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) set(14 - i, 8, bit(i));
  for (int i = 0; i < 8; ++i) set(side - 1 - i, 8, bit(i));
  for (int i = 8; i < 15; ++i) set(8, side - 15 + i, bit(i));
  set(8, side - 8, true);  // the dark module
}

class Matrix {
 public:
  explicit Matrix(int version)
      : version_(version), side_(sideOf(version)), dark_(cells(), 0), function_(cells(), 0) {}

  void drawFunctionPatterns() {
    for (int i = 0; i < side_; ++i) {
      setFunction(6, i, i % 2 == 0);
      setFunction(i, 6, i % 2 == 0);
    }
    drawFinder(3, 3);
    drawFinder(side_ - 4, 3);
    drawFinder(3, side_ - 4);
    std::vector<int> centres = alignmentCentres(version_);
    int n = static_cast<int>(centres.size());
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        bool onFinder = (i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0);
        if (!onFinder) drawAlignment(centres[i], centres[j]);
      }
    }
    drawFormat(0);  // reserves the format areas; the real bits come with the mask
    drawVersion();
  }

  void drawFormat(int mask) {
    forFormatCells(side_, mask, [&](int x, int y, bool dark) { setFunction(x, y, dark); });
  }

  void placeData(std::span<const uint8_t> cw) {
    size_t total = cw.size() * 8;
    size_t bit = 0;
    bool upward = true;
    for (int col = side_ - 1; col > 0; col -= 2) {
      if (col == 6) col = 5;  // the vertical timing line takes a column of its own
      for (int step = 0; step < side_; ++step) {
        int y = upward ? side_ - 1 - step : step;
        for (int x : {col, col - 1}) {
          if (function_[index(x, y)]) continue;
          dark_[index(x, y)] = bit < total && (cw[bit / 8] >> (7 - bit % 8) & 1);
          ++bit;
        }
      }
      upward = !upward;
    }
  }

  void applyMask(int mask) {
    forMask(mask, [&](auto hits) {
      for (int y = 0; y < side_; ++y) {
        for (int x = 0; x < side_; ++x) {
          size_t i = index(x, y);
          dark_[i] ^= static_cast<uint8_t>(!function_[i] && hits(x, y));
        }
      }
    });
  }

  int side() const { return side_; }
  int version() const { return version_; }
  bool darkAt(int x, int y) const { return dark_[index(x, y)] != 0; }
  bool functionAt(int x, int y) const { return function_[index(x, y)] != 0; }

  std::vector<uint8_t> take() && { return std::move(dark_); }

 private:
  size_t cells() const { return static_cast<size_t>(side_) * side_; }
  size_t index(int x, int y) const { return static_cast<size_t>(y) * side_ + x; }

  void setFunction(int x, int y, bool dark) {
    dark_[index(x, y)] = dark ? 1 : 0;
    function_[index(x, y)] = 1;
  }

  // The 7×7 finder and its light separator, clipped at the symbol's edge.
  void drawFinder(int cx, int cy) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        int x = cx + dx, y = cy + dy;
        if (x < 0 || y < 0 || x >= side_ || y >= side_) continue;
        int ring = std::max(std::abs(dx), std::abs(dy));
        setFunction(x, y, ring != 2 && ring != 4);
      }
    }
  }

  void drawAlignment(int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) setFunction(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
    }
  }

  void drawVersion() {
    if (version_ < 7) return;
    uint32_t bits = VersionBits(version_);
    for (int i = 0; i < 18; ++i) {
      bool b = (bits >> i & 1) != 0;
      int near = i / 3, far = side_ - 11 + i % 3;
      setFunction(far, near, b);  // the block left of the top-right finder
      setFunction(near, far, b);  // its mirror above the bottom-left finder
    }
  }

  int version_;
  int side_;
  std::vector<uint8_t> dark_;
  std::vector<uint8_t> function_;
};

// The symbol for `data` with its data placed and no mask applied yet.
Result<Matrix> unmasked(std::string_view data) {
  int version = 1;
  while (version <= 40 && ByteCapacity(version) < data.size()) ++version;
  if (version > 40) {
    return Failf("qr: {} байт не помещаются в символ версии 40 (максимум {})", data.size(), kMaxBytes);
  }
  Matrix m(version);
  m.drawFunctionPatterns();
  m.placeData(codewords(dataStream(data, version), version));
  return m;
}

// The penalty of each mask over `m`, scored on packed lines. Every mask
// pattern repeats every 12 rows and every 12 columns, so each is built once
// per residue and laid over whole lines: masked = base ^ (pattern & data).
std::array<int, 8> scoreMasks(const Matrix& m) {
  using detail::Line;
  const int n = m.side();
  std::vector<Line> baseRow(n), baseCol(n), dataRow(n), dataCol(n);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (m.darkAt(x, y)) baseRow[y].set(x), baseCol[x].set(y);
      if (!m.functionAt(x, y)) dataRow[y].set(x), dataCol[x].set(y);
    }
  }
  std::array<int, 8> scores{};
  std::vector<Line> rows(n), cols(n);
  for (int mask = 0; mask < 8; ++mask) {
    std::array<Line, 12> rowPattern{}, colPattern{};
    forMask(mask, [&](auto hits) {
      for (int r = 0; r < 12; ++r) {
        for (int i = 0; i < n; ++i) {
          if (hits(i, r)) rowPattern[r].set(i);
          if (hits(r, i)) colPattern[r].set(i);
        }
      }
    });
    for (int i = 0; i < n; ++i) {
      for (size_t j = 0; j < rows[i].w.size(); ++j) {
        rows[i].w[j] = baseRow[i].w[j] ^ (rowPattern[i % 12].w[j] & dataRow[i].w[j]);
        cols[i].w[j] = baseCol[i].w[j] ^ (colPattern[i % 12].w[j] & dataCol[i].w[j]);
      }
    }
    forFormatCells(n, mask, [&](int x, int y, bool dark) {
      rows[y].assign(x, dark);
      cols[x].assign(y, dark);
    });
    scores[mask] = detail::Penalty(rows, cols);
  }
  return scores;
}

}  // namespace

size_t ByteCapacity(int version) {
  if (version < 1 || version > 40) return 0;
  return static_cast<size_t>((dataCodewords(version) * 8 - 4 - countBits(version)) / 8);
}

Result<Code> Encode(std::string_view data) {
  BRELT_ASSIGN_OR_RETURN(Matrix m, unmasked(data));
  std::array<int, 8> scores = scoreMasks(m);
  // The first of the lowest penalties.
  int best = static_cast<int>(std::min_element(scores.begin(), scores.end()) - scores.begin());
  m.applyMask(best);
  m.drawFormat(best);
  int version = m.version();
  return Code(version, best, std::move(m).take());
}

namespace detail {

std::vector<std::vector<uint8_t>> MaskedSymbols(std::string_view data) {
  auto m = unmasked(data);
  if (!m.has_value()) return {};
  std::vector<std::vector<uint8_t>> out;
  for (int mask = 0; mask < 8; ++mask) {
    Matrix trial = *m;
    trial.applyMask(mask);
    trial.drawFormat(mask);
    out.push_back(std::move(trial).take());
  }
  return out;
}

std::array<int, 8> MaskPenalties(std::string_view data) {
  auto m = unmasked(data);
  return m.has_value() ? scoreMasks(*m) : std::array<int, 8>{};
}

}  // namespace detail

}  // namespace brelt::qr
