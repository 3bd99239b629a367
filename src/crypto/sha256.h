// SHA-256 (FIPS 180-4) over libgcrypt: a one-shot digest and a streaming
// hasher for data that arrives in pieces (files, downloads).
// THREAD-SAFETY: Sha256 may be called from any thread; one Sha256Hasher
// belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

struct gcry_md_handle;

namespace brelt::crypto {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

Sha256Digest Sha256(std::span<const uint8_t> data);
Sha256Digest Sha256(std::string_view data);

class Sha256Hasher {
 public:
  static Result<Sha256Hasher> New();

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  // The digest of everything written so far; the hasher then starts afresh.
  Sha256Digest Finish();

  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  ~Sha256Hasher();

 private:
  explicit Sha256Hasher(gcry_md_handle* h) : h_(h) {}
  gcry_md_handle* h_ = nullptr;
};

}  // namespace brelt::crypto
