/*
 * Exercises the life of an update manifest: signing, printing, parsing back and verifying. The
 * tests start from the valid baseline in upgrade() and change a few values. Sign validates the
 * manifest, fills in what may be missing and sets a signature over the signingBytes form, while
 * Marshal produces the different, indented form that ParseManifest reads. Verification depends on
 * the parsed values, not on the layout of the text they came from.
 */
#include "update/manifest.h"

#include <functional>

#include <gtest/gtest.h>

#include "command/errors.h"
#include "crypto/base64.h"
#include "support/support.h"
#include "test_keys.h"
#include "update/errors.h"
#include "update/hash.h"
#include "update/verifier.h"

namespace brelt::update {
namespace {

using brelt::testing::FailsWith;
using brelt::testing::FailsWithMessage;
using brelt::testing::IsOk;
using testing::OperatorKey;
using testing::SignedAsIs;

// Baseline that Sign accepts. The URL holds <, > and & so that the escaping in both JSON forms is
// exercised. Platform, AllowDowngrade, ExpiresAt, Nonce and Signature keep their defaults, which
// the expected texts below rely on.
Manifest upgrade() {
  Manifest m;
  m.SchemaVersion = 1;
  m.Version = "1.2.3";
  m.Stage = "fleet";
  m.BinarySHA256 = "00ff";
  m.BinarySize = 10;
  m.BinaryURL = "https://x/<a>&";
  m.IssuedAt = 1700000000;
  return m;
}

Verifier trusted() {
  auto v = TrustedVerifier();
  EXPECT_TRUE(v.has_value());
  return *v;
}

// The signed form is compact, has a fixed member order and writes an unset expiry and nonce as 0
// and "". Marshal drops those members instead, so the two forms are not interchangeable.
TEST(SigningBytesTest, WithoutExpiryOrNonceCarriesZeroAndEmpty) {
  EXPECT_EQ(signingBytes(upgrade()).value(),
            R"({"schema_version":1,"version":"1.2.3","stage":"fleet","platform":"","binary_sha256":"00ff",)"
            R"("binary_size":10,"binary_url":"https://x/\u003ca\u003e\u0026","allow_downgrade":false,)"
            R"("issued_at":1700000000,"expires_at":0,"nonce":""})");
}

TEST(SigningBytesTest, WithExpiryNonceAndSignatureLeftOut) {
  Manifest m = upgrade();
  m.Platform = "windows/amd64";
  m.AllowDowngrade = true;
  m.ExpiresAt = 1700086400;
  m.Nonce = "0123456789abcdef0123456789abcdef";
  // signingBytes does no validation: a negative size is written as it stands.
  m.BinarySize = -1;
  m.Signature = "ignored";
  EXPECT_EQ(signingBytes(m).value(),
            R"({"schema_version":1,"version":"1.2.3","stage":"fleet","platform":"windows/amd64",)"
            R"("binary_sha256":"00ff","binary_size":-1,"binary_url":"https://x/\u003ca\u003e\u0026",)"
            R"("allow_downgrade":true,"issued_at":1700000000,"expires_at":1700086400,)"
            R"("nonce":"0123456789abcdef0123456789abcdef"})");
}

// Zero issued_at and expires_at and an empty nonce are dropped, while an empty platform and an
// empty sig are still printed.
TEST(MarshalTest, OrderAndOmissions) {
  Manifest m = upgrade();
  m.IssuedAt = 0;
  m.Signature = "c2ln";
  EXPECT_EQ(m.Marshal().value(),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"stage\": \"fleet\",\n"
            "  \"platform\": \"\",\n"
            "  \"binary_sha256\": \"00ff\",\n"
            "  \"binary_size\": 10,\n"
            "  \"binary_url\": \"https://x/\\u003ca\\u003e\\u0026\",\n"
            "  \"allow_downgrade\": false,\n"
            "  \"sig\": \"c2ln\"\n"
            "}");
  m.IssuedAt = 5;
  m.ExpiresAt = 6;
  m.Nonce = "ab";
  m.Signature.clear();
  EXPECT_EQ(m.Marshal().value(),
            "{\n  \"schema_version\": 1,\n  \"version\": \"1.2.3\",\n  \"stage\": \"fleet\",\n  \"platform\": \"\",\n"
            "  \"binary_sha256\": \"00ff\",\n  \"binary_size\": 10,\n"
            "  \"binary_url\": \"https://x/\\u003ca\\u003e\\u0026\",\n  \"allow_downgrade\": false,\n"
            "  \"issued_at\": 5,\n  \"expires_at\": 6,\n  \"nonce\": \"ab\",\n  \"sig\": \"\"\n}");
}

TEST(SignTest, SignedManifestSurvivesItsPrintedForm) {
  Manifest m = upgrade();
  // Sign completes a zero schema version to 1 in the manifest it returns, and the signature covers
  // the completed value.
  m.SchemaVersion = 0;
  auto s = Sign(OperatorKey(), m);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->SchemaVersion, 1);
  EXPECT_EQ(s->Nonce, "");
  // An Ed25519 signature is 64 bytes; base64 turns 21 full groups of three and one leftover byte
  // into 22 * 4 = 88 characters.
  EXPECT_EQ(s->Signature.size(), 88u);
  auto back = ParseManifest(s->Marshal().value());
  ASSERT_THAT(back, IsOk());
  EXPECT_THAT(trusted().Verify(*back), IsOk());
  // The printed text has no expires_at or nonce here. Parsing leaves them at 0 and "", which are
  // the values signingBytes wrote when signing, so both sides produce equal bytes.
  EXPECT_EQ(signingBytes(*back).value(), signingBytes(*s).value());
}

TEST(SignTest, DowngradeGetsAFreshNonce) {
  Manifest m = upgrade();
  m.AllowDowngrade = true;
  m.ExpiresAt = 1700086400;
  auto a = Sign(OperatorKey(), m);
  auto b = Sign(OperatorKey(), m);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->Nonce.size(), 32u);
  // normHex returns an empty string for bad input and lower case otherwise, so equality with a
  // 32-character nonce proves the form.
  EXPECT_EQ(normHex(a->Nonce), a->Nonce);  // lower-case hexadecimal
  EXPECT_NE(a->Nonce, b->Nonce);
  EXPECT_THAT(trusted().Verify(*a), IsOk());

  // A nonce that is already set is kept, and it need not be hexadecimal.
  m.Nonce = "kept";
  EXPECT_EQ(Sign(OperatorKey(), m)->Nonce, "kept");
}

TEST(SignTest, RefusesInOrder) {
  auto key = OperatorKey();
  auto with = [](std::function<void(Manifest&)> change) {
    Manifest m = upgrade();
    change(m);
    return m;
  };
  // The manifest is valid, so the refusal comes from the key alone: 32 bytes is not the length
  // Sign expects of a private key.
  EXPECT_THAT(Sign(command::PrivateKey(32), upgrade()),
              FailsWithMessage("подпись обновления: некорректный приватный ключ"));
  // Both version and stage are wrong; getting the version message shows that the version is
  // checked before the stage.
  EXPECT_THAT(Sign(key, with([](Manifest& m) { m.Version.clear(); m.Stage = "beta"; })),
              FailsWithMessage("обновление: не указана версия"));
  EXPECT_THAT(Sign(key, with([](Manifest& m) { m.Version = "1.2"; })),
              FailsWithMessage("обновление: версия не похожа на x.y.z: \"1.2\""));
  EXPECT_THAT(Sign(key, with([](Manifest& m) { m.Stage = "beta"; })), FailsWith(ErrBadStage));
  EXPECT_THAT(Sign(key, with([](Manifest& m) { m.Stage = "Canary"; })), FailsWith(ErrBadStage));
  EXPECT_THAT(Sign(key, with([](Manifest& m) { m.Platform = "Windows/AMD64"; })),
              FailsWithMessage("обновление: платформа должна быть вида ос/архитектура строчными буквами: "
                               "\"Windows/AMD64\""));
  for (const char* bad : {"windows", "windows/", "/amd64", "a/b/c", "win dows/amd64", "windows/amd_64"}) {
    EXPECT_THAT(Sign(key, with([&](Manifest& m) { m.Platform = bad; })), FailsWith(ErrBadPlatform)) << bad;
  }
  EXPECT_THAT(Sign(key, with([](Manifest& m) { m.Platform = "windows/amd64"; })), IsOk());
  // Sign can supply the nonce itself, so what is missing here is the expiry: upgrade() leaves it
  // at 0, and without one a downgrade is refused.
  EXPECT_THAT(Sign(key, with([](Manifest& m) { m.AllowDowngrade = true; })),
              FailsWithMessage("обновление: allow_downgrade требует expires_at и nonce (иначе воспроизводим вечно)"));
  // Blanks around the version do not stop signing, since version parsing trims them.
  EXPECT_THAT(Sign(key, with([](Manifest& m) { m.Version = " 1.2.3 "; })), IsOk());
}

// Every member but sig is covered: changing any one breaks the signature.
TEST(VerifyTest, AnyChangedMemberFails) {
  // A downgrade with an expiry makes Sign generate a nonce, so every optional member is set and
  // the nonce change below has a first character to replace.
  Manifest base = upgrade();
  base.AllowDowngrade = true;
  base.ExpiresAt = 1700086400;
  Manifest good = Sign(OperatorKey(), base).value();
  ASSERT_THAT(trusted().Verify(good), IsOk());
  // Some changes keep the meaning but not the bytes: "1.2.3 " parses as the same version, and
  // "00FF" is the same hash as "00ff". Both must fail because values are signed as written,
  // without normalising. The nonce change picks 'b' when the first character is 'a' and 'a'
  // otherwise, so it can't leave the value unchanged.
  std::vector<std::pair<const char*, std::function<void(Manifest&)>>> changes = {
      {"schema_version", [](Manifest& m) { m.SchemaVersion = 2; }},
      {"version", [](Manifest& m) { m.Version = "1.2.4"; }},
      {"version blanks", [](Manifest& m) { m.Version = "1.2.3 "; }},
      {"stage", [](Manifest& m) { m.Stage = "canary"; }},
      {"platform", [](Manifest& m) { m.Platform = "windows/amd64"; }},
      {"binary_sha256 case", [](Manifest& m) { m.BinarySHA256 = "00FF"; }},
      {"binary_size", [](Manifest& m) { m.BinarySize = 0; }},
      {"binary_url", [](Manifest& m) { m.BinaryURL = "https://y/"; }},
      {"allow_downgrade", [](Manifest& m) { m.AllowDowngrade = false; }},
      {"issued_at", [](Manifest& m) { m.IssuedAt += 1; }},
      {"expires_at", [](Manifest& m) { m.ExpiresAt += 1; }},
      {"nonce", [](Manifest& m) { m.Nonce[0] = m.Nonce[0] == 'a' ? 'b' : 'a'; }},
  };
  for (auto& [name, change] : changes) {
    Manifest m = good;
    change(m);
    EXPECT_THAT(trusted().Verify(m), FailsWith(ErrBadSignature)) << name;
  }
}

TEST(VerifyTest, ReorderedAndReindentedVerify) {
  Manifest m = Sign(OperatorKey(), upgrade()).value();
  // Names match regardless of case, the unknown member "extra" is ignored, and a null nonce counts
  // as empty. The URL is unescaped here, yet it parses to the same string, so the signed bytes
  // come out equal.
  std::string text = "  {\"SIG\":\"" + m.Signature +
                     "\",\"binary_url\":\"https://x/<a>&\",\r\n\t\"Binary_Size\" : 10, \"binary_sha256\":\"00ff\","
                     "\"extra\":[1,{\"a\":2}],\"stage\":\"fleet\",\"version\":\"1.2.3\",\"platform\":\"\","
                     "\"allow_downgrade\":false,\"schema_version\":1,\"issued_at\":1700000000,\"nonce\":null}\n";
  auto back = ParseManifest(text);
  ASSERT_THAT(back, IsOk());
  EXPECT_THAT(trusted().Verify(*back), IsOk());
}

TEST(VerifyTest, SignatureForm) {
  Manifest m = Sign(OperatorKey(), upgrade()).value();
  Manifest none = m;
  none.Signature.clear();
  EXPECT_THAT(trusted().Verify(none), FailsWithMessage("обновление: подпись отсутствует"));
  Manifest shortSig = m;
  // Valid base64, but it decodes to 63 bytes, one short of a signature.
  shortSig.Signature = crypto::Base64Encode(std::string(63, 'x'));
  EXPECT_THAT(trusted().Verify(shortSig), FailsWithMessage("обновление: подпись неверна или поставлена чужим ключом"));
  Manifest notB64 = m;
  // Here the length of 88 is right but the characters are not base64.
  notB64.Signature = std::string(88, '!');
  EXPECT_THAT(trusted().Verify(notB64), FailsWith(ErrBadSignature));

  // A well-formed key from a different seed: the verifier is created normally, and the intact
  // signature fails only because the key is not the signer's.
  std::vector<uint8_t> otherKey(32, 7);
  auto other = NewVerifier(crypto::KeyFromSeed(std::span<const uint8_t, 32>(otherKey.data(), 32)).value());
  ASSERT_THAT(other, IsOk());
  EXPECT_THAT(other->Verify(m), FailsWith(ErrBadSignature));
}

TEST(VerifierTest, KeyLength) {
  std::vector<uint8_t> k31(31);
  EXPECT_THAT(NewVerifier(k31), FailsWithMessage("обновление: публичный ключ должен быть 32 байт, получено 31"));
}

TEST(ParseManifestTest, Refusals) {
  EXPECT_THAT(ParseManifest("[]"), FailsWith(ErrBadManifest));
  EXPECT_THAT(ParseManifest(""), FailsWithMessage("обновление: не разобрать манифест: пустой текст вместо JSON"));
  EXPECT_THAT(ParseManifest(R"({"version":1})"),
              FailsWithMessage("обновление: не разобрать манифест: поле version: неверный тип: ждали строку, "
                               "пришло целое число"));
  // The object itself is complete; the text after it is what gets refused.
  EXPECT_THAT(ParseManifest(R"({"version":"1.2.3"} x)"), FailsWith(ErrBadManifest));
  // 1e30 is far beyond the 64-bit integer range, whose upper end is about 9.2e18.
  EXPECT_THAT(ParseManifest(R"({"binary_size":1e30})"), FailsWith(ErrBadManifest));
}

// Two values for one member could mean two decisions; either spelling of a
// member's name counts as the member.
TEST(ParseManifestTest, RepeatedMembersRefused) {
  EXPECT_THAT(ParseManifest(R"({"version":"1.2.3","version":"9.9.9"})"),
              FailsWithMessage("обновление: не разобрать манифест: поле \"version\" указано больше одного раза"));
  EXPECT_THAT(ParseManifest(R"({"stage":"fleet","STAGE":"canary"})"),
              FailsWithMessage("обновление: не разобрать манифест: поле \"stage\" указано больше одного раза"));
  EXPECT_THAT(ParseManifest("{\"allow_downgrade\":false,\"allow_downgrade\":true}"), FailsWith(ErrBadManifest));
  EXPECT_THAT(ParseManifest("{\"nonce\":\"a\",\"non\\u0063e\":\"b\"}"), FailsWith(ErrBadManifest));
  // U+017F, the long s, folds to a plain s. Lowering ASCII letters alone would miss that this name
  // is also "stage".
  EXPECT_THAT(ParseManifest("{\"stage\":\"fleet\",\"\\u017Ftage\":\"canary\"}"), FailsWith(ErrBadManifest));
  // The ban on repeats reaches into nested objects, even inside a member that is otherwise
  // ignored.
  EXPECT_THAT(ParseManifest(R"({"extra":{"a":1,"a":2}})"), FailsWith(ErrBadManifest));
  // Equal names in different objects are not repeats.
  EXPECT_THAT(ParseManifest(R"({"version":"1.2.3","extra":{"version":"x","Version":"y"}})"), IsOk());
}

TEST(TrustedVerifierTest, UsesTheBuiltInKey) {
  Manifest m = Sign(OperatorKey(), upgrade()).value();
  EXPECT_THAT(trusted().Verify(m), IsOk());
}

}  // namespace
}  // namespace brelt::update
