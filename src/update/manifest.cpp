/*
 * Signs manifests and converts them to and from JSON. Sign checks and completes the values,
 * serializes them through signingBytes, and stores the Ed25519 signature over that text in the
 * manifest. Marshal gives the printed form, which drops some empty members, while signingBytes has
 * its own fixed layout. ParseManifest reads the printed form back but judges only its structure:
 * version, stage and signature remain for the caller to check.
 */
#include "update/manifest.h"

#include <array>
#include <span>

#include "base/strings.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "update/errors.h"
#include "update/version.h"

namespace brelt::update {
namespace {

constexpr size_t kNonceBytes = 16;

bool lowerAlnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Empty, or lower-case letters and digits on both sides of one slash.
bool validPlatform(std::string_view p) {
  if (p.empty()) return true;
  size_t slash = p.find('/');
  // Splitting at the first slash is enough: linux/arm64/v8 leaves arm64/v8 on the right, and
  // lowerAlnum refuses its slash. An empty side is refused too.
  return slash != std::string_view::npos && lowerAlnum(p.substr(0, slash)) && lowerAlnum(p.substr(slash + 1));
}

std::unexpected<Error> badManifest(std::string_view description) {
  return Fail(Error::withCause(fmt::format("{}: {}", ErrBadManifest.message(), description), ErrBadManifest));
}

}  // namespace

void Manifest::write(json::Writer& w) const {
  w.beginObject()
      .member("schema_version", SchemaVersion)
      .member("version", Version)
      .member("stage", Stage)
      .member("platform", Platform)
      .member("binary_sha256", BinarySHA256)
      .member("binary_size", BinarySize)
      .member("binary_url", BinaryURL)
      .member("allow_downgrade", AllowDowngrade);
  // A member left out here is still signed as 0 or an empty string by signingBytes.
  if (IssuedAt != 0) w.member("issued_at", IssuedAt);
  if (ExpiresAt != 0) w.member("expires_at", ExpiresAt);
  if (!Nonce.empty()) w.member("nonce", Nonce);
  w.member("sig", Signature).endObject();
}

Result<std::string> Manifest::Marshal() const { return json::Encode(*this, json::Style::Indented); }

Result<std::string> signingBytes(const Manifest& m) {
  json::Writer w(json::Style::Compact);
  // Names, order and compact style are all part of what is signed: a change here, even an added
  // member, makes existing signatures stop matching.
  w.beginObject()
      .member("schema_version", m.SchemaVersion)
      .member("version", m.Version)
      .member("stage", m.Stage)
      .member("platform", m.Platform)
      .member("binary_sha256", m.BinarySHA256)
      .member("binary_size", m.BinarySize)
      .member("binary_url", m.BinaryURL)
      .member("allow_downgrade", m.AllowDowngrade)
      .member("issued_at", m.IssuedAt)
      .member("expires_at", m.ExpiresAt)
      .member("nonce", m.Nonce)
      .endObject();
  return std::move(w).take();
}

Result<std::string> newManifestNonce() {
  auto nonce = crypto::RandomName(kNonceBytes);
  if (!nonce.has_value()) return FailWrap("обновление: нет случайных байтов для nonce", nonce.error());
  return nonce;
}

Result<Manifest> Sign(const command::PrivateKey& key, Manifest m) {
  if (key.size() != command::kPrivateKeySize) return Fail("подпись обновления: некорректный приватный ключ");
  // Filled in before signing, because the number is part of the signed bytes.
  if (m.SchemaVersion == 0) m.SchemaVersion = 1;
  if (m.Version.empty()) return Fail(ErrNoVersion);
  BRELT_TRY(parseVersion(m.Version));
  if (m.Stage != kStageCanary && m.Stage != kStageFleet) return Fail(ErrBadStage);
  if (!validPlatform(m.Platform)) {
    return Fail(Error::withCause(fmt::format("{}: {}", ErrBadPlatform.message(), strings::Quote(m.Platform)),
                                 ErrBadPlatform));
  }
  if (m.AllowDowngrade) {
    if (m.ExpiresAt <= 0) return Fail(ErrDowngradeNeedsExpiry);
    // A nonce the caller supplied is kept and signed as given.
    if (m.Nonce.empty()) {
      BRELT_ASSIGN_OR_RETURN(m.Nonce, newManifestNonce());
    }
  }

  m.Signature.clear();
  // From here on only Signature may change, since signingBytes leaves it out; altering another
  // member would invalidate the result.
  BRELT_ASSIGN_OR_RETURN(std::string msg, signingBytes(m));
  // The seed is the leading part of the private key; the size test at the top has to come before
  // this fixed-length view.
  auto seed = std::span<const uint8_t, crypto::kEd25519SeedSize>(key.data(), crypto::kEd25519SeedSize);
  BRELT_ASSIGN_OR_RETURN(crypto::Ed25519Signature sig, crypto::Sign(seed, msg));
  m.Signature = crypto::Base64Encode(sig);
  return m;
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  // A repeated name could carry two decisions; the reader refuses it, and
  // the decoder below refuses two spellings of one member.
  auto parsed = json::Parse(bytes, json::Names::Unique);
  if (!parsed.has_value()) return badManifest(parsed.error().message());
  Manifest m;
  json::ObjectDecoder d(*parsed, json::Mode::Lenient);
  d.i64("schema_version", m.SchemaVersion)
      .str("version", m.Version)
      .str("stage", m.Stage)
      .str("platform", m.Platform)
      .str("binary_sha256", m.BinarySHA256)
      .i64("binary_size", m.BinarySize)
      .str("binary_url", m.BinaryURL)
      .boolean("allow_downgrade", m.AllowDowngrade)
      .i64("issued_at", m.IssuedAt)
      .i64("expires_at", m.ExpiresAt)
      .str("nonce", m.Nonce)
      .str("sig", m.Signature);
  if (auto st = d.finish(); !st.has_value()) return badManifest(st.error().message());
  return m;
}

}  // namespace brelt::update
