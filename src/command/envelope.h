// A signed command: the Envelope around a Payload, the exact bytes the
// signature covers, signing, and reading an envelope from a request body.
//
// The signed bytes are rebuilt from the envelope's values, never taken from
// the text that carried it, so re-indenting or reordering a received
// envelope's JSON does not matter; changing any value does.
//
// THREAD-SAFETY: value types; every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "command/keys.h"
#include "crypto/ed25519.h"

namespace brelt::command {

using Args = std::map<std::string, std::string>;

struct Payload {
  std::string Op;
  command::Args Args;  // empty means absent
};

struct Envelope {
  command::Payload Payload;
  std::string Nonce;
  int64_t IssuedAt = 0;   // seconds since the Unix epoch
  int64_t ExpiresAt = 0;  // seconds since the Unix epoch
  std::string Signature;  // base64 of the signature over signingBytes

  // The printed form's members in order; `args` is left out when empty.
  void write(json::Writer& w) const;
  // The printed form: JSON indented by two blanks (no final line feed).
  Result<std::string> Marshal() const;
};

// The longest signed bytes a command may have: the Ed25519 library's limit
// on one message. Longer commands are refused with ErrTooLong.
inline constexpr size_t kMaxSignedBytes = crypto::kEd25519MaxMessage;

// ErrTooLong, with the length found and the limit, when `signed` is longer
// than kMaxSignedBytes.
Status CheckSignedLength(std::string_view signedBytes);

// Compact JSON of payload (op, then args with keys in byte order, left out
// when empty), nonce, issued_at and expires_at; the signature is not part of it.
Result<std::string> signingBytes(const Envelope& e);

// 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> newNonce();

// A fresh envelope for `op` and `args`, issued now and expiring `lifetime`
// later. Signed bytes over kMaxSignedBytes fail with ErrTooLong.
Result<Envelope> Sign(const PrivateKey& key, std::string_view op, const Args& args,
                      std::chrono::nanoseconds lifetime);

// The envelope in a request body: one JSON object, member names in any
// letter case, unknown members ignored, null leaving a member empty. A name
// given twice (in any object, or twice in different letter case) is refused.
// Errors wrap ErrBadEnvelope.
Result<Envelope> DecodeEnvelope(std::string_view body);

}  // namespace brelt::command
