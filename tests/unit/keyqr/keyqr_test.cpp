/*
 * Checks the QR encoder and the PNG rendering on top of it, from the capacity table up to images
 * read back by an outside decoder. linkOf makes a payload of an exact byte length and kCapacity
 * says which symbol version that length must give. The image tests compare pixels with the
 * encoder's own modules, while the ZbarRoundTrip tests hand the file to zbarimg and are skipped
 * where that tool is absent.
 */
#include "keyqr/keyqr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "unit/qr/png_reader.h"
#include "qr/code.h"

namespace brelt::keyqr {
namespace {

// Byte-mode capacities at level M for versions 1..40, from the standard's table.
constexpr size_t kCapacity[41] = {0,    14,   26,   42,   62,   84,   106,  122,  152,  180,  213,  251,  287,  331,
                                  362,  412,  450,  504,  560,  624,  666,  711,  779,  857,  911,  997,  1059, 1125,
                                  1190, 1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};

// A link-like text of exactly n bytes: printable ASCII with Cyrillic letters
// mixed in, always valid UTF-8.
std::string linkOf(size_t n) {
  static constexpr std::string_view kAscii = "happ://routing/onadd/eyJOYW1lIjoi0JTQvtC30L7RgCJ9+/=?&#%~-_.";
  static constexpr std::string_view kCyrillic = "Дозор";
  std::string out;
  // Every seventh step adds a two-byte letter if two bytes are still free, otherwise one ASCII
  // byte, so the length lands on n without splitting a letter. For n = 5 that is three ASCII bytes
  // and one letter; for n = 4 the letter no longer fits and a fourth ASCII byte takes its place.
  for (size_t i = 0; out.size() < n; ++i) {
    if (i % 7 == 3 && out.size() + 2 <= n) {
      out += kCyrillic.substr(2 * (i % 5), 2);
    } else {
      out += kAscii[(i * 13) % kAscii.size()];
    }
  }
  return out;
}

TEST(QrCapacity, MatchesTheStandard) {
  // Entry 0 of the table is padding, so the index is the version itself.
  for (int v = 1; v <= 40; ++v) EXPECT_EQ(qr::ByteCapacity(v), kCapacity[v]) << v;
  EXPECT_EQ(qr::kMaxBytes, kMaxLinkBytes);
}

TEST(QrEncode, SmallestVersionAtEveryThreshold) {
  for (int v = 1; v <= 40; ++v) {
    Result<qr::Code> full = qr::Encode(linkOf(kCapacity[v]));
    ASSERT_TRUE(full.has_value()) << v;
    EXPECT_EQ(full->version(), v);
    // A symbol has 17 + 4v modules a side: 21 for version 1, 177 for version 40.
    EXPECT_EQ(full->size(), 17 + 4 * v);
    if (v < 40) {
      // One byte past the threshold must move up exactly one version: 14 bytes fit version 1, 15
      // need version 2. Version 40 has no successor, hence the guard.
      Result<qr::Code> over = qr::Encode(linkOf(kCapacity[v] + 1));
      ASSERT_TRUE(over.has_value()) << v;
      EXPECT_EQ(over->version(), v + 1);
    }
  }
  EXPECT_EQ(qr::Encode("").value().version(), 1);
  EXPECT_EQ(qr::Encode(linkOf(2332)).error().message(), "qr: 2332 байт не помещаются в символ версии 40 (максимум 2331)");
}

TEST(KeyQR, RefusesTooLongLinkBeforeEncoding) {
  for (size_t n : {size_t{2332}, size_t{100000}}) {
    Result<std::string> png = PNG(linkOf(n), 512);
    ASSERT_FALSE(png.has_value());
    // The wording is keyqr's own and not the encoder's "qr: ..." text, which shows that the length
    // is refused before the encoder sees it.
    EXPECT_EQ(png.error().message(),
              "keyqr: ссылка " + std::to_string(n) + " байт не помещается в QR (максимум 2331)");
  }
}

TEST(KeyQR, RefusesImpossibleSizes) {
  // One byte gives version 1, so the least width is 21 modules plus 4 light ones on both sides, 29
  // pixels at one pixel a module.
  EXPECT_EQ(PNG("x", 28).error().message(),
            "keyqr: не удалось построить QR: изображение 28 пикселей меньше символа с полями (29 модулей)");
  EXPECT_EQ(PNG("x", -5).error().message(),
            "keyqr: не удалось построить QR: изображение -5 пикселей меньше символа с полями (29 модулей)");
  EXPECT_EQ(PNG("x", 8193).error().message(), "keyqr: не удалось построить QR: изображение 8193 пикселей больше предела 8192");
}

// Every module is a square of whole pixels matching the symbol, centred, with
// at least four light modules around it.
TEST(KeyQR, CrispCentredModules) {
  struct Case {
    size_t bytes;
    int size;
  };
  // 29 and 185 pixels are the tightest fits for versions 1 and 40 (21 + 8 and 177 + 8), at one
  // pixel a module.
  const Case cases[] = {{14, 29}, {14, 512}, {2331, 185}, {2331, 512}, {300, 513}, {1000, 1000}};
  for (const auto& c : cases) {
    std::string link = linkOf(c.bytes);
    Result<std::string> png = PNG(link, c.size);
    ASSERT_TRUE(png.has_value()) << png.error().message();
    qr::testing::Image img = qr::testing::ReadPNG(*png);
    ASSERT_EQ(img.error, "");
    ASSERT_EQ(img.width, static_cast<uint32_t>(c.size));
    ASSERT_EQ(img.height, static_cast<uint32_t>(c.size));
    qr::Code code = qr::Encode(link).value();
    int scale = c.size / (code.size() + 8);
    // The odd pixel goes to the right and bottom. 300 bytes give version 13 with 69 modules; at
    // 513 px the scale is 513 / 77 = 6, the symbol takes 414 px, and the margins are 49 and 50.
    int origin = (c.size - code.size() * scale) / 2;
    ASSERT_GE(origin, 4 * scale);
    ASSERT_GE(c.size - origin - code.size() * scale, 4 * scale);
    int wrong = 0;
    for (int y = 0; y < c.size; ++y) {
      for (int x = 0; x < c.size; ++x) {
        int mx = (x - origin) / scale, my = (y - origin) / scale;
        // Integer division rounds towards zero, so a pixel just left of the origin also gets mx =
        // 0; the x and y tests keep it out. The short circuit below also keeps code.dark from
        // coordinates outside the symbol.
        bool inside = x >= origin && y >= origin && mx < code.size() && my < code.size();
        bool wantWhite = !(inside && code.dark(mx, my));
        wrong += img.white[y][x] != wantWhite;
      }
    }
    EXPECT_EQ(wrong, 0) << c.bytes << " bytes at " << c.size << " px";
  }
}

// Returns the first regular file of that name along PATH, or an empty path if PATH is unset or has
// none.
std::filesystem::path onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
#ifdef _WIN32
  const char sep = ';';
  const std::string file = name + ".exe";
#else
  const char sep = ':';
  const std::string& file = name;
#endif
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t cut = rest.find(sep);
    std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, cut))) / file;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // npos + 1 wraps to 0, so without this break the last entry would be tried for ever.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return {};
}

class ZbarRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    zbar_ = onPath("zbarimg");
    if (zbar_.empty()) GTEST_SKIP() << "zbarimg is not on PATH";
    dir_ = std::filesystem::temp_directory_path() /
           ("brelt-qr-test-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" +
            std::to_string(std::rand()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a skip in SetUp, when dir_ is still empty and there is nothing to
    // remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The bytes zbarimg reads from the image. -Sbinary keeps them as they are:
  // without it zbarimg guesses a character set and turns short UTF-8 texts
  // into Shift JIS mojibake. Some versions end the output with a line feed.
  std::string decode(const std::string& png) {
    std::filesystem::path file = dir_ / "qr.png";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // zbarimg opens it.
    std::ofstream(file, std::ios::binary) << png;
    std::string cmd = "'" + zbar_.string() + "' --nodbus --raw -q -Sbinary '" + file.string() + "'";
#ifdef _WIN32
    FILE* p = _popen(cmd.c_str(), "rb");
#else
    FILE* p = popen(cmd.c_str(), "r");
#endif
    if (p == nullptr) return "<popen failed>";
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
#ifdef _WIN32
    _pclose(p);
#else
    pclose(p);
#endif
    // linkOf never produces a line feed, so this cannot eat a byte of the payload.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::filesystem::path zbar_;
  std::filesystem::path dir_;
};

TEST_F(ZbarRoundTrip, EveryVersionAndLength) {
  std::vector<size_t> lengths = {1, 2, 3, 7, 100, 555, 1234, 2000, 2330};
  for (int v = 1; v <= 40; ++v) {
    lengths.push_back(kCapacity[v]);
    if (v < 40) lengths.push_back(kCapacity[v] + 1);
  }
  for (size_t n : lengths) {
    std::string link = linkOf(n);
    ASSERT_EQ(link.size(), n);
    Result<std::string> png = PNG(link, 512);
    ASSERT_TRUE(png.has_value()) << png.error().message();
    EXPECT_EQ(decode(*png), link) << n << " bytes";
  }
}

TEST_F(ZbarRoundTrip, OddSizesAndEveryMask) {
  std::vector<int> masks(8, 0);
  for (size_t n = 20; n < 400 && std::count(masks.begin(), masks.end(), 0) > 0; n += 7) {
    std::string link = linkOf(n);
    int mask = qr::Encode(link).value().mask();
    // The first length that yields a mask is decoded; later ones with the same mask are only
    // counted. The loop stops once all eight have been seen.
    if (masks[mask]++ > 0) continue;
    int size = 300 + static_cast<int>(n % 97);
    Result<std::string> png = PNG(link, size);
    ASSERT_TRUE(png.has_value()) << png.error().message();
    EXPECT_EQ(decode(*png), link) << n << " bytes, mask " << mask << ", " << size << " px";
  }
  EXPECT_EQ(std::count(masks.begin(), masks.end(), 0), 0) << "some mask was never chosen";
}

}  // namespace
}  // namespace brelt::keyqr
