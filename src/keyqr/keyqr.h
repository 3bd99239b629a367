// A link (the user's happ link, a phone's subscription) drawn as a QR code in
// a square PNG image, for the window and for adding a device.
//
// THREAD-SAFETY: a pure function, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brelt::keyqr {

// The most bytes a link may have: the byte capacity of the largest QR symbol
// (version 40) at error-correction level M.
inline constexpr size_t kMaxLinkBytes = 2331;

// The link as a QR code (level M) in a PNG image of size × size pixels. Every
// module takes the same whole number of pixels; the symbol sits in the middle
// with a light border of at least four modules.
Result<std::string> PNG(std::string_view link, int size);

}  // namespace brelt::keyqr
