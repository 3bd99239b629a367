/*
 * Derives public keys, signs and verifies by building libgcrypt S-expressions for key, message and
 * signature. Sign first calls KeyFromSeed, which also initialises the library; Verify calls Init
 * itself. Both pass the message through dataSexp, which enforces the length limit. Library objects
 * are held in unique_ptr wrappers, so early error returns release them. KeyFromSeed and Sign
 * report why they failed, while Verify folds every failure into false.
 */
#include "crypto/ed25519.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <gcrypt.h>

#include "crypto/random.h"

namespace brelt::crypto {
namespace {

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiFree>;

struct CtxFree {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};
using EcCtx = std::unique_ptr<gcry_context, CtxFree>;

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<uint8_t, 32> kOrderL = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032 5.1.7: S must lie in [0, L).
bool scalarBelowOrder(std::span<const uint8_t, 32> s) {
  // Little-endian numbers are compared from the last, most significant byte down; the first
  // difference decides. If s[31] is 0x11 against 0x10 in L, the answer is false at once.
  for (size_t i = 32; i-- > 0;) {
    if (s[i] != kOrderL[i]) return s[i] < kOrderL[i];
  }
  // S equal to L is also out of range, since the bound is exclusive.
  return false;
}

std::unexpected<Error> gcryFail(std::string_view what, gcry_error_t e) {
  return Failf("ed25519: {}: {}", what, gcry_strerror(e));
}

// Joins the error check and the transfer of ownership: on success the returned Sexp releases
// `raw`, on failure `raw` is not touched.
Result<Sexp> buildSexp(std::string_view what, gcry_error_t e, gcry_sexp_t raw) {
  if (e != 0) return gcryFail(what, e);
  return Sexp(raw);
}

// The raw bytes of the first element after `token` inside `sig`, which must be 32 long.
Status copyPart(gcry_sexp_t sig, const char* token, uint8_t* out) {
  Sexp part(gcry_sexp_find_token(sig, token, 0));
  if (!part) return Failf("ed25519: в подписи нет {}", token);
  size_t n = 0;
  // The pointer leads into `part`'s own memory, so the bytes are copied out before `part` is
  // released.
  const char* data = gcry_sexp_nth_data(part.get(), 1, &n);
  if (data == nullptr || n != 32) return Failf("ed25519: часть {} подписи длиной {}", token, n);
  std::memcpy(out, data, 32);
  return Ok();
}

Result<Sexp> dataSexp(std::span<const uint8_t> message) {
  // Must come before the build call: the limit also keeps the size within the `int` that "%b"
  // takes.
  if (message.size() > kEd25519MaxMessage) {
    return Failf("ed25519: сообщение {} байт, больше предела {}", message.size(), kEd25519MaxMessage);
  }
  gcry_sexp_t raw = nullptr;
  gcry_error_t e = gcry_sexp_build(&raw, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                                   static_cast<int>(message.size()), message.data());
  return buildSexp("данные", e, raw);
}

}  // namespace

Result<Ed25519PublicKey> KeyFromSeed(std::span<const uint8_t, kEd25519SeedSize> seed) {
  BRELT_TRY(Init());
  gcry_sexp_t raw = nullptr;
  // "%b" consumes two arguments, an `int` length and a pointer, hence the cast; a size_t passed
  // through the variable arguments would be wrong.
  gcry_error_t e = gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                                   static_cast<int>(seed.size()), seed.data());
  BRELT_ASSIGN_OR_RETURN(Sexp key, buildSexp("ключ", e, raw));
  gcry_ctx_t ctxRaw = nullptr;
  if (e = gcry_mpi_ec_new(&ctxRaw, key.get(), nullptr); e != 0) return gcryFail("кривая", e);
  EcCtx ctx(ctxRaw);
  // "q@eddsa" makes libgcrypt derive the point from d and hand it back in
  // the RFC 8032 encoding.
  Mpi q(gcry_mpi_ec_get_mpi("q@eddsa", ctx.get(), 1));
  // The opaque flag marks a value stored as encoded bytes rather than as an integer; only then may
  // gcry_mpi_get_opaque read it.
  if (!q || !gcry_mpi_get_flag(q.get(), GCRYMPI_FLAG_OPAQUE)) return Fail("ed25519: открытый ключ не вычислен");
  unsigned int nbits = 0;
  const auto* bytes = static_cast<const uint8_t*>(gcry_mpi_get_opaque(q.get(), &nbits));
  // The length comes back in bits, so 32 bytes must read as 256.
  if (bytes == nullptr || nbits != kEd25519PublicKeySize * 8) {
    return Failf("ed25519: открытый ключ длиной {} бит", nbits);
  }
  Ed25519PublicKey out{};
  std::memcpy(out.data(), bytes, out.size());
  return out;
}

Result<Ed25519Signature> Sign(std::span<const uint8_t, kEd25519SeedSize> seed, std::span<const uint8_t> message) {
  // The signing key below carries both q and d, and the caller supplies just the seed, so q is
  // derived anew for each signature.
  BRELT_ASSIGN_OR_RETURN(Ed25519PublicKey pub, KeyFromSeed(seed));
  gcry_sexp_t raw = nullptr;
  gcry_error_t e = gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                                   static_cast<int>(pub.size()), pub.data(), static_cast<int>(seed.size()), seed.data());
  BRELT_ASSIGN_OR_RETURN(Sexp key, buildSexp("ключ", e, raw));
  BRELT_ASSIGN_OR_RETURN(Sexp data, dataSexp(message));
  gcry_sexp_t sigRaw = nullptr;
  if (e = gcry_pk_sign(&sigRaw, data.get(), key.get()); e != 0) return gcryFail("подпись", e);
  Sexp sig(sigRaw);
  Ed25519Signature out{};
  // The signature is R followed by S, 32 bytes each, the layout that Verify splits again.
  BRELT_TRY(copyPart(sig.get(), "r", out.data()));
  BRELT_TRY(copyPart(sig.get(), "s", out.data() + 32));
  return out;
}

Result<Ed25519Signature> Sign(std::span<const uint8_t, kEd25519SeedSize> seed, std::string_view message) {
  return Sign(seed, std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

bool Verify(std::span<const uint8_t, kEd25519PublicKeySize> publicKey, std::span<const uint8_t> message,
            std::span<const uint8_t, kEd25519SignatureSize> signature) {
  if (!Init().has_value()) return false;
  // Only the second half, S, is compared with the group order; R is left to the library.
  if (!scalarBelowOrder(signature.subspan<32, 32>())) return false;
  gcry_sexp_t raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(publicKey.size()), publicKey.data()) != 0) {
    return false;
  }
  Sexp key(raw);
  // `raw` can be reused because `key` already owns the first expression.
  if (gcry_sexp_build(&raw, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0) {
    return false;
  }
  Sexp sig(raw);
  auto data = dataSexp(message);
  if (!data.has_value()) return false;
  // Zero means the signature matched; a mismatch and a library error both give false.
  return gcry_pk_verify(sig.get(), data->get(), key.get()) == 0;
}

bool Verify(std::span<const uint8_t, kEd25519PublicKeySize> publicKey, std::string_view message,
            std::span<const uint8_t, kEd25519SignatureSize> signature) {
  return Verify(publicKey, std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()), signature);
}

}  // namespace brelt::crypto
