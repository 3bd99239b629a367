// A strict reader for the PNG files this module writes (greyscale, 1 or 8
// bits, unfiltered rows), so tests can look at the pixels.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brelt::qr::testing {

// What the reader found. When error is set, the other fields hold whatever was read up to that
// point and should not be relied on.
struct Image {
  uint32_t width = 0, height = 0;
  int depth = 0;
  std::vector<std::vector<bool>> white;  // [y][x]
  std::string error;                     // empty when the file read cleanly
};

// Joins four bytes, highest first, as PNG stores its numbers. The cast to unsigned char keeps
// bytes from 0x80 up from being sign-extended. There is no bounds check, so the caller must know
// that four bytes are there.
inline uint32_t readU32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Walks the chunks, collects the compressed data, inflates it and unpacks the rows. The returns
// use the comma operator: they set the error first and then return the image.
inline Image ReadPNG(std::string_view png) {
  Image img;
  if (!png.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return img.error = "signature", img;
  std::string idat;
  std::vector<std::string> types;
  for (size_t at = 8; at < png.size();) {
    // 12 bytes is the smallest chunk: length, type and checksum, four bytes each, with no data.
    if (at + 12 > png.size()) return img.error = "truncated chunk", img;
    uint32_t len = readU32(png, at);
    if (at + 12 + len > png.size()) return img.error = "chunk length", img;
    std::string_view type = png.substr(at + 4, 4);
    std::string_view data = png.substr(at + 8, len);
    // The checksum covers the type and the data but not the length, hence the start at offset 4
    // and the four extra bytes.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    if (crc != readU32(png, at + 8 + len)) return img.error = "crc of " + std::string(type), img;
    types.emplace_back(type);
    if (type == "IHDR") {
      img.width = readU32(data, 0);
      img.height = readU32(data, 4);
      img.depth = static_cast<unsigned char>(data[8]);
      if (data.size() != 13 || data[9] != 0 || data[10] != 0 || data[11] != 0 || data[12] != 0) {
        return img.error = "ihdr fields", img;
      }
    }
    if (type == "IDAT") idat.append(data);
    at += 12 + len;
  }
  // The list must match exactly, so an extra chunk or image data split over two chunks is refused.
  if (types != std::vector<std::string>{"IHDR", "IDAT", "IEND"}) return img.error = "chunk order", img;
  // Rounds up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2. One more byte per row
  // holds the filter type.
  size_t rowBytes = (static_cast<size_t>(img.width) * img.depth + 7) / 8;
  std::string raw((rowBytes + 1) * img.height, '\0');
  uLongf rawLen = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawLen, reinterpret_cast<const Bytef*>(idat.data()),
                 idat.size()) != Z_OK ||
      rawLen != raw.size()) {
    return img.error = "inflate", img;
  }
  for (uint32_t y = 0; y < img.height; ++y) {
    const char* row = raw.data() + y * (rowBytes + 1);
    if (row[0] != 0) return img.error = "filter", img;
    std::vector<bool> line(img.width);
    for (uint32_t x = 0; x < img.width; ++x) {
      auto byte = static_cast<unsigned char>(row[1 + (img.depth == 1 ? x / 8 : x)]);
      // The leftmost pixel is the highest bit: x = 9 reads byte 1 of the row, shifted right by 6.
      line[x] = img.depth == 1 ? (byte >> (7 - x % 8) & 1) != 0 : byte >= 128;
    }
    img.white.push_back(std::move(line));
  }
  return img;
}

}  // namespace brelt::qr::testing
