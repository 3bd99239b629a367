/*
 * Hashes bytes or whole files with SHA-256 and compares digests as lower-case hexadecimal text.
 */
#include "update/hash.h"

#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "update/errors.h"
#include "update/swap_files.h"

namespace brelt::update {

std::string normHex(std::string_view text) {
  auto bytes = crypto::HexDecode(text);
  if (!bytes.has_value()) return "";
  return crypto::HexEncode(*bytes);
}

std::string sha256Hex(std::string_view bytes) { return crypto::HexEncode(crypto::Sha256(bytes)); }

Status verifyFileHash(const std::filesystem::path& path, std::string_view expected) {
  BRELT_ASSIGN_OR_RETURN(crypto::Sha256Hasher hasher, crypto::Sha256Hasher::New());
  BRELT_TRY(ReadChunks(path, [&](std::string_view piece) { hasher.Update(piece); }));
  // Invalid hexadecimal in expected becomes an empty string, which can never equal a 64-character
  // digest, so it counts as a mismatch.
  if (crypto::HexEncode(hasher.Finish()) != normHex(expected)) return Fail(ErrHashMismatch);
  return Ok();
}

}  // namespace brelt::update
