/*
 * Hashes with SHA-256 through libgcrypt, either one buffer in a single call or a stream in pieces.
 * A Sha256Hasher comes from New, takes data through Update and yields the digest from Finish. It
 * owns its library handle, which moves transfer and the destructor closes.
 */
#include "crypto/sha256.h"

#include <cstring>
#include <utility>

#include <gcrypt.h>

#include "crypto/random.h"

namespace brelt::crypto {

Sha256Digest Sha256(std::span<const uint8_t> data) {
  // Init only fails on a library older than its header; libgcrypt then
  // still hashes correctly after initialising itself.
  (void)Init();
  Sha256Digest out{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  return Sha256(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<Sha256Hasher> Sha256Hasher::New() {
  BRELT_TRY(Init());
  gcry_md_hd_t h = nullptr;
  if (gcry_error_t e = gcry_md_open(&h, GCRY_MD_SHA256, 0); e != 0) {
    return Failf("sha256: {}", gcry_strerror(e));
  }
  return Sha256Hasher(h);
}

void Sha256Hasher::Update(std::span<const uint8_t> data) { gcry_md_write(h_, data.data(), data.size()); }

void Sha256Hasher::Update(std::string_view data) { gcry_md_write(h_, data.data(), data.size()); }

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest out{};
  // gcry_md_read finalises the hash and returns a pointer into the handle, so the digest is copied
  // before the reset.
  std::memcpy(out.data(), gcry_md_read(h_, GCRY_MD_SHA256), out.size());
  // After the reset the same hasher can start a new message.
  gcry_md_reset(h_);
  return out;
}

// The source is left with a null handle, so it may only be destroyed or assigned to.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    if (h_ != nullptr) gcry_md_close(h_);
    h_ = std::exchange(other.h_, nullptr);
  }
  return *this;
}

Sha256Hasher::~Sha256Hasher() {
  if (h_ != nullptr) gcry_md_close(h_);
}

}  // namespace brelt::crypto
