// A PNG encoder for greyscale images (1-bit or 8-bit samples): one IHDR, one
// zlib-deflated IDAT with every scanline unfiltered, IEND; chunk CRCs from zlib.
//
// THREAD-SAFETY: a pure function, safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace brelt::qr {

enum class Depth : uint8_t { One = 1, Eight = 8 };

// Bytes per packed scanline of `width` samples.
size_t RowBytes(uint32_t width, Depth depth);

// The PNG file for an image given as `height` packed scanlines of
// RowBytes(width, depth) bytes each: for Depth::One eight pixels per byte,
// most significant bit first, 1 = white; for Depth::Eight one byte per pixel,
// 0 = black, 255 = white. Width and height are 1..2^31-1.
Result<std::string> EncodeGray(uint32_t width, uint32_t height, Depth depth, std::span<const uint8_t> rows);

}  // namespace brelt::qr
