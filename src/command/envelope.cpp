/*
 * Turns a command into a signed envelope, and a request body back into an envelope. Sign fills in
 * the values, gets their compact JSON from signingBytes, checks its length and stores the
 * signature over it; Marshal prints the result with the signature as the last member.
 * DecodeEnvelope only parses: it neither verifies the signature nor refuses an empty op or nonce,
 * so its result must not be acted on before Channel::Accept has made those checks.
 */
#include "command/envelope.h"

#include <span>

#include "base/unix_time.h"
#include "command/errors.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"

namespace brelt::command {
namespace {

constexpr size_t kNonceBytes = 16;

// Shared by the printed form and the signed bytes. Changing a member name, the order or the
// omission of empty args changes what is signed, so envelopes signed earlier would no longer
// verify.
void writePayload(json::Writer& w, const Payload& p) {
  w.beginObject().member("op", p.Op);
  if (!p.Args.empty()) w.member("args", p.Args);
  w.endObject();
}

// (now + lifetime) in whole seconds, split so that no lifetime the option
// parser accepts can overflow the clock's representation.
int64_t expirySeconds(std::chrono::system_clock::time_point now, std::chrono::nanoseconds lifetime) {
  using namespace std::chrono;
  int64_t issued = UnixSeconds(now);
  nanoseconds fraction = duration_cast<nanoseconds>(now.time_since_epoch() - seconds(issued));
  // At 1000.7 s with a lifetime of 1.5 s this is 1000 + 1 + the whole seconds in 0.5 + 0.7, so
  // 1002. Adding the two fractions before cutting them keeps the carried second.
  return issued + duration_cast<seconds>(lifetime).count() +
         duration_cast<seconds>(lifetime % seconds(1) + fraction).count();
}

}  // namespace

void Envelope::write(json::Writer& w) const {
  w.beginObject().key("payload");
  writePayload(w, Payload);
  w.member("nonce", Nonce).member("issued_at", IssuedAt).member("expires_at", ExpiresAt).member("sig", Signature);
  w.endObject();
}

Result<std::string> Envelope::Marshal() const { return json::Encode(*this, json::Style::Indented); }

Result<std::string> signingBytes(const Envelope& e) {
  json::Writer w(json::Style::Compact);
  w.beginObject().key("payload");
  writePayload(w, e.Payload);
  w.member("nonce", e.Nonce).member("issued_at", e.IssuedAt).member("expires_at", e.ExpiresAt);
  w.endObject();
  return std::move(w).take();
}

Status CheckSignedLength(std::string_view signedBytes) {
  if (signedBytes.size() <= kMaxSignedBytes) return Ok();
  return Fail(Error::withCause(fmt::format("{}: подписываемая часть {} байт, можно не больше {}", ErrTooLong.message(),
                                           signedBytes.size(), kMaxSignedBytes),
                               ErrTooLong));
}

Result<std::string> newNonce() {
  auto nonce = crypto::RandomName(kNonceBytes);
  if (!nonce.has_value()) return FailWrap("подпись: нет случайных байтов для nonce", nonce.error());
  return nonce;
}

Result<Envelope> Sign(const PrivateKey& key, std::string_view op, const Args& args,
                      std::chrono::nanoseconds lifetime) {
  if (key.size() != kPrivateKeySize) return Fail("подпись: некорректный приватный ключ");
  if (op.empty()) return Fail(ErrNoOp);
  if (lifetime <= std::chrono::nanoseconds::zero()) return Fail("подпись: ttl должен быть > 0");
  BRELT_ASSIGN_OR_RETURN(std::string nonce, newNonce());

  auto now = std::chrono::system_clock::now();
  Envelope e;
  e.Payload = Payload{.Op = std::string(op), .Args = args};
  e.Nonce = std::move(nonce);
  e.IssuedAt = UnixSeconds(now);
  // A lifetime under a second may end in the second it began: 0.2 s from 1000.3 gives expires_at
  // equal to issued_at, and the envelope stays good until that second is over.
  e.ExpiresAt = expirySeconds(now, lifetime);

  BRELT_ASSIGN_OR_RETURN(std::string msg, signingBytes(e));
  BRELT_TRY(CheckSignedLength(msg));
  // The first half of the key is the seed; the size check at the top keeps this fixed-size view
  // inside the vector.
  auto seed = std::span<const uint8_t, crypto::kEd25519SeedSize>(key.data(), crypto::kEd25519SeedSize);
  BRELT_ASSIGN_OR_RETURN(crypto::Ed25519Signature sig, crypto::Sign(seed, msg));
  e.Signature = crypto::Base64Encode(sig);
  return e;
}

Result<Envelope> DecodeEnvelope(std::string_view body) {
  auto bad = [](const Error& cause) {
    return Fail(Error::withCause(fmt::format("{}: {}", ErrBadEnvelope.message(), cause.message()), ErrBadEnvelope));
  };
  // The signature must cover one reading of the body: no repeated names.
  auto parsed = json::Parse(body, json::Names::Unique);
  if (!parsed.has_value()) return bad(parsed.error());
  Envelope e;
  json::ObjectDecoder d(*parsed, json::Mode::Lenient);
  d.object("payload", [&](json::ObjectDecoder& p) { p.str("op", e.Payload.Op).strMap("args", e.Payload.Args); })
      .str("nonce", e.Nonce)
      .i64("issued_at", e.IssuedAt)
      .i64("expires_at", e.ExpiresAt)
      .str("sig", e.Signature);
  // The chained reads above hand back no status, so a member that could not be read shows up only
  // here.
  if (auto st = d.finish(); !st.has_value()) return bad(st.error());
  return e;
}

}  // namespace brelt::command
