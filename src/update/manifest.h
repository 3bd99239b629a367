// The signed update manifest: what a new build of the console is (version,
// rollout stage, platform, SHA-256 and size of the executable), the exact
// bytes the operator's signature covers, signing, and reading a manifest.
//
// The signed bytes are rebuilt from the manifest's values, never taken from
// the file that carried it, so re-indenting or reordering its members does
// not matter; changing any value does. A manifest that names a member twice
// is refused: the two values could mean different decisions to different
// readers.
//
// THREAD-SAFETY: value types; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "command/keys.h"

namespace brelt::update {

inline constexpr std::string_view kStageCanary = "canary";
inline constexpr std::string_view kStageFleet = "fleet";

struct Manifest {
  int64_t SchemaVersion = 0;
  std::string Version;
  std::string Stage;         // "canary" or "fleet"
  std::string Platform;      // "os/arch"; empty means any
  std::string BinarySHA256;  // hexadecimal, either case
  int64_t BinarySize = 0;    // 0 or less: not compared
  std::string BinaryURL;     // informational; trust comes from the hash
  bool AllowDowngrade = false;
  int64_t IssuedAt = 0;   // seconds since the Unix epoch; 0 is left out of the printed form
  int64_t ExpiresAt = 0;  // seconds since the Unix epoch; 0 is left out of the printed form
  std::string Nonce;      // 32 lower-case hex characters for a downgrade; empty is left out
  std::string Signature;  // base64 of the Ed25519 signature over signingBytes

  // The printed form's members in order.
  void write(json::Writer& w) const;
  // The printed form: JSON indented by two blanks (no final line feed).
  Result<std::string> Marshal() const;
};

// Every member but `sig`, compact, in fixed order, zero values included.
Result<std::string> signingBytes(const Manifest& m);

// 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> newManifestNonce();

// `m` checked (version, stage, platform, downgrade rules), completed (schema
// version, a fresh nonce for a downgrade without one) and signed. Times are
// the caller's to set.
Result<Manifest> Sign(const command::PrivateKey& key, Manifest m);

// One JSON object; member names in any letter case, unknown members ignored.
// Errors wrap ErrBadManifest.
Result<Manifest> ParseManifest(std::string_view bytes);

}  // namespace brelt::update
