// Comparing an executable with the SHA-256 its manifest names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelt::update {

// The hexadecimal text (either case, even length) in lower case; anything
// else becomes empty, and so matches no hash.
std::string normHex(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// Streams the file through SHA-256 and compares it with `expected`; a
// mismatch fails with ErrHashMismatch, open and read errors come unchanged.
Status verifyFileHash(const std::filesystem::path& path, std::string_view expected);

}  // namespace brelt::update
