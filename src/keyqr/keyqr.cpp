#include "keyqr/keyqr.h"

#include <vector>

#include "qr/code.h"
#include "qr/png.h"

namespace brelt::keyqr {
namespace {

constexpr int kQuietModules = 4;
// Keeps the image (one bit per pixel) within a few megabytes.
constexpr int kMaxSize = 8192;

static_assert(kMaxLinkBytes == qr::kMaxBytes);

// The symbol scaled to whole pixels per module and centred in a light square;
// what the integer scale leaves over goes to the border, the odd pixel to the
// right and bottom. Pixel rows are built once per module row and repeated.
Result<std::string> render(const qr::Code& code, int size) {
  int across = code.size() + 2 * kQuietModules;
  if (size < across) return Failf("изображение {} пикселей меньше символа с полями ({} модулей)", size, across);
  if (size > kMaxSize) return Failf("изображение {} пикселей больше предела {}", size, kMaxSize);
  int scale = size / across;
  int origin = (size - code.size() * scale) / 2;
  auto width = static_cast<uint32_t>(size);
  size_t rowBytes = qr::RowBytes(width, qr::Depth::One);
  const std::vector<uint8_t> light(rowBytes, 0xFF);
  std::vector<uint8_t> rows;
  rows.reserve(rowBytes * width);
  for (int y = 0; y < origin; ++y) rows.insert(rows.end(), light.begin(), light.end());
  std::vector<uint8_t> row;
  for (int my = 0; my < code.size(); ++my) {
    row = light;
    for (int mx = 0; mx < code.size(); ++mx) {
      if (!code.dark(mx, my)) continue;
      for (int x = origin + mx * scale; x < origin + (mx + 1) * scale; ++x) {
        row[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
      }
    }
    for (int k = 0; k < scale; ++k) rows.insert(rows.end(), row.begin(), row.end());
  }
  while (rows.size() < rowBytes * width) rows.insert(rows.end(), light.begin(), light.end());
  return qr::EncodeGray(width, width, qr::Depth::One, rows);
}

}  // namespace

Result<std::string> PNG(std::string_view link, int size) {
  if (link.size() > kMaxLinkBytes) {
    return Failf("keyqr: ссылка {} байт не помещается в QR (максимум {})", link.size(), kMaxLinkBytes);
  }
  Result<qr::Code> code = qr::Encode(link);
  if (!code.has_value()) return FailWrap("keyqr: не удалось построить QR", code.error());
  Result<std::string> png = render(*code, size);
  if (!png.has_value()) return FailWrap("keyqr: не удалось построить QR", png.error());
  return png;
}

}  // namespace brelt::keyqr
