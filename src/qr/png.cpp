/*
 * Builds a whole PNG in memory from greyscale rows that are already packed. EncodeGray checks the
 * dimensions and the buffer length, copies the rows with a filter byte before each, compresses
 * them in one call and wraps the result in chunks. Failures return before any chunk is written.
 */
#include "qr/png.h"

#include <zlib.h>

#include <limits>
#include <string_view>
#include <vector>

namespace brelt::qr {
namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
constexpr uint32_t kMaxDimension = 0x7FFFFFFF;
constexpr uint8_t kColourGrey = 0;

// Most significant byte first, the order PNG uses for its integers.
void putU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16 & 0xFF);
  out += static_cast<char>(v >> 8 & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// The length field counts only the data, while the CRC covers type and data; start is therefore
// taken after the length is written.
void putChunk(std::string& out, std::string_view type, std::string_view data) {
  putU32(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out += type;
  out += data;
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; chunks here stay far below 4 GiB per call.
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
  putU32(out, static_cast<uint32_t>(crc));
}

Result<std::string> deflate(const std::vector<uint8_t>& raw) {
  // size goes in as the worst-case capacity and comes back as the actual compressed length, so the
  // string is cut to it afterwards.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, raw.data(), static_cast<uLong>(raw.size()),
                     Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return Failf("png: zlib не сжал данные изображения (код {})", rc);
  out.resize(size);
  return out;
}

}  // namespace

size_t RowBytes(uint32_t width, Depth depth) {
  // Rounds up to whole bytes: 10 one-bit samples give (10 + 7) / 8 = 2.
  return (static_cast<size_t>(width) * static_cast<uint8_t>(depth) + 7) / 8;
}

Result<std::string> EncodeGray(uint32_t width, uint32_t height, Depth depth, std::span<const uint8_t> rows) {
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
    return Failf("png: недопустимый размер изображения {}×{}", width, height);
  }
  size_t rowBytes = RowBytes(width, depth);
  // Quotient and remainder together demand exactly height full rows without forming height *
  // rowBytes, which could overflow.
  if (rows.size() / rowBytes != height || rows.size() % rowBytes != 0) {
    return Failf("png: {} байт не составляют {} строк по {} байт", rows.size(), height, rowBytes);
  }
  // Each row gains a filter byte, and uLong is only 32 bits on Windows, so the sum is checked
  // before deflate casts it.
  if (rows.size() + height > std::numeric_limits<uLong>::max()) return Fail("png: изображение слишком велико для zlib");
  std::vector<uint8_t> raw;
  raw.reserve(rows.size() + height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter type None
    auto row = rows.subspan(y * rowBytes, rowBytes);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  Result<std::string> idat = deflate(raw);
  if (!idat.has_value()) return std::unexpected(idat.error());
  // A PNG chunk length has the same 2^31-1 limit as the dimensions.
  if (idat->size() > kMaxDimension) return Fail("png: сжатые данные не помещаются в один блок IDAT");

  std::string header;
  putU32(header, width);
  putU32(header, height);
  header += static_cast<char>(depth);
  header += static_cast<char>(kColourGrey);
  header.append(3, '\0');  // deflate compression, adaptive filtering, no interlace
  std::string out(kSignature);
  putChunk(out, "IHDR", header);
  putChunk(out, "IDAT", *idat);
  putChunk(out, "IEND", {});
  return out;
}

}  // namespace brelt::qr
