// Cryptographic random bytes from libgcrypt's strong generator.
// THREAD-SAFETY: callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace brelt::crypto {

// Initialises libgcrypt once (version check, quiet log handler). Every
// crypto entry point calls it; calling it again is free.
Status Init();

Status RandomBytes(std::span<uint8_t> out);
Result<std::vector<uint8_t>> RandomBytes(size_t n);

}  // namespace brelt::crypto
