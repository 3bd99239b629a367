#include "crypto/random.h"

#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "crypto/hex.h"

namespace brelt::crypto {

namespace {

// The oldest libgcrypt with the pure Ed25519 and the interfaces used here.
constexpr const char* kMinVersion = "1.8.0";

// libgcrypt reports notes (on Windows the entropy gatherer's "diskperf"
// advice) through its log; only real errors may reach standard error, or
// every command's output would change.
void logHandler(void*, int level, const char* format, va_list args) {
  if (level != GCRY_LOG_ERROR && level != GCRY_LOG_FATAL && level != GCRY_LOG_BUG) return;
  std::vfprintf(stderr, format, args);
}

Status initOnce() {
  if (!gcry_check_version(kMinVersion)) {
    return Failf("crypto: libgcrypt {} старее требуемой {}", gcry_check_version(nullptr), kMinVersion);
  }
  gcry_set_log_handler(logHandler, nullptr);
  // Secure memory needs locked pages that a desktop user may not have; the
  // keys this program holds are on disk anyway.
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  return {};
}

}  // namespace

Status Init() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] { result = initOnce(); });
  return result;
}

Status RandomBytes(std::span<uint8_t> out) {
  BRELT_TRY(Init());
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return {};
}

Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  BRELT_TRY(RandomBytes(std::span<uint8_t>(out)));
  return out;
}

Result<std::string> RandomName(size_t bytes) {
  BRELT_ASSIGN_OR_RETURN(std::vector<uint8_t> raw, RandomBytes(bytes));
  return HexEncode(raw);
}

}  // namespace brelt::crypto
