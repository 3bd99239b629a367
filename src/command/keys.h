// The operator's ed25519 keys in their text forms: the public key and the
// private seed each as 44 characters of padded standard base64. In memory a
// private key is 64 bytes, the seed followed by the public key derived from it.
// THREAD-SAFETY: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelt::command {

inline constexpr size_t kPrivateKeySize = 64;

using PrivateKey = std::vector<uint8_t>;

struct KeyPairText {
  std::string PublicB64;
  std::string SeedB64;
};

// A fresh key pair from the cryptographic random source.
Result<KeyPairText> GenerateKey();

// The private key from its seed text; white space around the text (say, the
// file's final line feed) is ignored.
Result<PrivateKey> ParsePrivateSeedB64(std::string_view text);

}  // namespace brelt::command
