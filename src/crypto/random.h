// Cryptographic random bytes from libgcrypt's strong generator, and the one
// way the program makes a random name (tokens, nonces, temporary names).
// THREAD-SAFETY: callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace brelt::crypto {

// Initialises libgcrypt once (version check, quiet log handler). Every
// crypto entry point calls it; calling it again is free.
Status Init();

Status RandomBytes(std::span<uint8_t> out);
Result<std::vector<uint8_t>> RandomBytes(size_t n);

// `bytes` random bytes as 2*bytes lower-case hexadecimal digits: a name that
// is safe in a path segment, a URL and a shell word alike.
Result<std::string> RandomName(size_t bytes);

}  // namespace brelt::crypto
