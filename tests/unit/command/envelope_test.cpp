/*
 * Pins down the envelope format: the exact bytes that are signed, the indented form that is
 * printed, what decoding accepts, and how signing and verifying fail. Many cases take the fixed
 * envelope from sample, sign it with the test operator key and hand it to a verifier built on the
 * built-in public key. The signed bytes are rebuilt from the decoded fields, so the layout of the
 * carrying JSON may vary while a changed value breaks the signature. envelopeOfLength measures
 * with the same signingBytes to reach sizes around the limit.
 */
#include "command/envelope.h"

#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/errors.h"
#include "command/verifier.h"
#include "crypto/hex.h"
#include "support/support.h"
#include "test_support.h"

namespace brelt::command {
namespace {

using testing::OperatorKey;
using testing::Printed;
using testing::Signed;

// Fixed values keep the expected bytes below constant. The times are long past and the envelope
// still has to verify once signed, so these tests count on Verify judging the signature and not
// the expiry. The Cyrillic argument takes non-ASCII text through signing.
Envelope sample() {
  Envelope e;
  e.Payload.Op = "set-routing";
  e.Payload.Args = {{"mode", "full"}, {"reason", "тест"}};
  e.Nonce = "00112233445566778899aabbccddeeff";
  e.IssuedAt = 1700000000;
  e.ExpiresAt = 1700000300;
  return e;
}

// Goes through the text form of the built-in key, so its parser is exercised along with the
// verifier.
Verifier operatorVerifier() {
  auto pub = ParseTrustedPublicKey(TrustedPublicKeyB64());
  EXPECT_TRUE(pub.has_value());
  auto v = NewVerifier(pub.value_or(PublicKey{}));
  EXPECT_TRUE(v.has_value());
  return *v;
}

TEST(SigningBytes, ExactBytesWithAndWithoutArgs) {
  Envelope e = sample();
  // Set to show that the signature is left out of the bytes it covers.
  e.Signature = "ignored";
  EXPECT_EQ(signingBytes(e).value(),
            R"({"payload":{"op":"set-routing","args":{"mode":"full","reason":"тест"}},)"
            R"("nonce":"00112233445566778899aabbccddeeff","issued_at":1700000000,"expires_at":1700000300})");

  // With no arguments the "args" member disappears altogether instead of becoming an empty object.
  // A zero time is still written out, and a negative one keeps its sign.
  e.Payload.Args.clear();
  e.IssuedAt = -5;
  e.ExpiresAt = 0;
  EXPECT_EQ(signingBytes(e).value(),
            R"({"payload":{"op":"set-routing"},"nonce":"00112233445566778899aabbccddeeff","issued_at":-5,"expires_at":0})");
}

TEST(SigningBytes, KeysInByteOrderAndTheProgramsEscapes) {
  Envelope e;
  e.Payload.Op = "a<b>&\"\\\n";
  e.Payload.Args = {{"b", "x\xe2\x80\xa8y"}, {"\xc3\xa9", "\xff"}, {"Z", "\t\x01"}, {"a", "\xe2\x80\xa9"}};
  e.Nonce = "n";
  EXPECT_EQ(signingBytes(e).value(),
            R"({"payload":{"op":"a\u003cb\u003e\u0026\"\\\n","args":{"Z":"\t\u0001","a":"\u2029","b":"x\u2028y",)"
            "\"\xc3\xa9\":\"\\ufffd\"}},"
            R"("nonce":"n","issued_at":0,"expires_at":0})");
}

TEST(Marshal, PrintedFormIndentedWithArgsOnlyWhenPresent) {
  Envelope e = sample();
  e.Payload.Args = {{"mode", "full"}};
  e.Signature = "c2ln";
  EXPECT_EQ(Printed(e),
            "{\n"
            "  \"payload\": {\n"
            "    \"op\": \"set-routing\",\n"
            "    \"args\": {\n"
            "      \"mode\": \"full\"\n"
            "    }\n"
            "  },\n"
            "  \"nonce\": \"00112233445566778899aabbccddeeff\",\n"
            "  \"issued_at\": 1700000000,\n"
            "  \"expires_at\": 1700000300,\n"
            "  \"sig\": \"c2ln\"\n"
            "}");

  // The two empty fields differ when printed: "args" is dropped, but "sig" stays as an empty
  // string.
  e.Payload.Args.clear();
  e.Signature.clear();
  EXPECT_EQ(Printed(e),
            "{\n"
            "  \"payload\": {\n"
            "    \"op\": \"set-routing\"\n"
            "  },\n"
            "  \"nonce\": \"00112233445566778899aabbccddeeff\",\n"
            "  \"issued_at\": 1700000000,\n"
            "  \"expires_at\": 1700000300,\n"
            "  \"sig\": \"\"\n"
            "}");
}

TEST(Sign, FillsTimesNonceAndAVerifiableSignature) {
  PrivateKey key = OperatorKey();
  auto e = Sign(key, "reconnect", {}, std::chrono::minutes(5));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->Payload.Op, "reconnect");
  EXPECT_TRUE(e->Payload.Args.empty());
  EXPECT_EQ(e->ExpiresAt - e->IssuedAt, 300);
  // Read after signing, so the issue time cannot be later unless the clock is set back. The five
  // seconds allowed below are slack for a slow machine.
  int64_t now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(e->IssuedAt, now);
  EXPECT_GE(e->IssuedAt, now - 5);
  // 16 bytes written as lower-case hex digits.
  EXPECT_EQ(e->Nonce.size(), 32u);
  EXPECT_EQ(e->Nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << e->Nonce;
  // A 64-byte signature takes 88 base64 characters, padding included.
  EXPECT_EQ(e->Signature.size(), 88u);
  EXPECT_TRUE(operatorVerifier().Verify(*e).has_value());
  EXPECT_EQ(Printed(*e).find("args"), std::string::npos);

  // A fraction of a second in the lifetime moves the expiry by at most one second.
  auto frac = Sign(key, "reconnect", {{"k", "v"}}, std::chrono::milliseconds(1500));
  ASSERT_TRUE(frac.has_value());
  // If both ends are rounded down to seconds, a start at 10.2 ends at 11.7 and gives 1, while a
  // start at 10.7 ends at 12.2 and gives 2. The result depends on the moment of signing, so both
  // are accepted.
  EXPECT_GE(frac->ExpiresAt - frac->IssuedAt, 1);
  EXPECT_LE(frac->ExpiresAt - frac->IssuedAt, 2);
  EXPECT_EQ(frac->Payload.Args, (Args{{"k", "v"}}));
}

TEST(Sign, EnvelopesOfOneSecondCarryDifferentNonces) {
  PrivateKey key = OperatorKey();
  std::set<std::string> nonces;
  // The calls are the same and quick enough to share an issue time, so the nonce is what keeps
  // such envelopes apart. The set drops repeats, so a size of 20 means that no nonce came twice.
  for (int i = 0; i < 20; ++i) nonces.insert(Sign(key, "reconnect", {}, std::chrono::minutes(1)).value().Nonce);
  EXPECT_EQ(nonces.size(), 20u);
}

TEST(Sign, RefusesInOrderKeyOpLifetime) {
  PrivateKey good = OperatorKey();
  // One byte short of a full key, which is enough to be refused.
  PrivateKey shortKey(good.begin(), good.end() - 1);
  struct Case {
    const char* name;
    PrivateKey key;
    std::string op;
    std::chrono::nanoseconds ttl;
    std::string message;
  };
  // The first row is wrong in all three ways and the second in two, so the message shows which
  // check runs first. The last two rows set the boundary: a lifetime has to be above zero.
  const Case cases[] = {
      {"short key before empty op", shortKey, "", std::chrono::seconds(0), "подпись: некорректный приватный ключ"},
      {"empty op before zero ttl", good, "", std::chrono::seconds(0), "команда: не указан op"},
      {"zero ttl", good, "reconnect", std::chrono::seconds(0), "подпись: ttl должен быть > 0"},
      {"negative ttl", good, "reconnect", std::chrono::seconds(-1), "подпись: ttl должен быть > 0"},
  };
  for (const auto& c : cases) {
    auto e = Sign(c.key, c.op, {}, c.ttl);
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_EQ(e.error().message(), c.message) << c.name;
  }
  EXPECT_TRUE(Sign(good, "", {}, std::chrono::seconds(1)).error().is(ErrNoOp));
}

// The signed bytes of an envelope of `op` with one argument, no nonce and
// zero times: {"payload":{"op":OP,"args":{"a":V}},"nonce":"","issued_at":0,"expires_at":0}.
size_t signedLength(const Envelope& e) { return signingBytes(e).value().size(); }

// An envelope of op "run" whose signed bytes are exactly `length` bytes long,
// each "<" of its argument standing for six signed bytes (\u003c).
Envelope envelopeOfLength(size_t length) {
  Envelope e;
  e.Payload = Payload{.Op = "run", .Args = {{"a", ""}}};
  // The fixed part comes to 80 bytes. For 65000 the remaining 64920 are 10820 "<" characters, and
  // for 65001 one "x" is added. A length below the base would wrap around in the unsigned
  // subtraction, so callers must ask for more than that.
  size_t base = signedLength(e);
  size_t extra = length - base;
  e.Payload.Args["a"] = std::string(extra / 6, '<') + std::string(extra % 6, 'x');
  EXPECT_EQ(signedLength(e), length);
  return e;
}

TEST(TooLong, RefusedWhenSigningAndWhenVerifyingNeverAsAWrongKey) {
  PrivateKey key = OperatorKey();
  auto v = NewVerifier(TrustedPublicKey().value()).value();

  // The limit is inclusive: exactly kMaxSignedBytes still verifies. It counts the escaped signed
  // form, since the argument itself is about a sixth of that size.
  Envelope atLimit = envelopeOfLength(kMaxSignedBytes);
  EXPECT_THAT(v.Verify(testing::Signed(atLimit, key)), ::brelt::testing::IsOk());

  Envelope over = envelopeOfLength(kMaxSignedBytes + 1);
  auto signedOver = Sign(key, "run", over.Payload.Args, std::chrono::minutes(5));
  EXPECT_THAT(signedOver, ::brelt::testing::FailsWith(ErrTooLong));
  // The nonce and the times Sign adds make its signed bytes a little longer.
  EXPECT_THAT(signedOver, ::brelt::testing::FailsWithSubstr("команда: слишком длинная: подписываемая часть "));
  // The 32 nonce characters and nine more digits in each of the two times add 50 bytes to the
  // 65001, too dependent on what Sign fills in to fix the whole message here.
  EXPECT_THAT(signedOver, ::brelt::testing::FailsWithSubstr(" байт, можно не больше 65000"));

  // Whatever its signature, a longer envelope cannot be checked: it is
  // refused as too long. The signature is one of the right form.
  over.Signature = testing::Signed(atLimit, key).Signature;
  // The signature belongs to another envelope, so checking it would give a bad signature. Getting
  // ErrTooLong shows that the length is checked first.
  EXPECT_THAT(v.Verify(over), ::brelt::testing::FailsWith(ErrTooLong));
  EXPECT_THAT(v.Verify(over), ::brelt::testing::FailsWithMessage(
                                  "команда: слишком длинная: подписываемая часть 65001 байт, можно не больше 65000"));
  for (size_t length : {size_t{65400}, size_t{65535}, size_t{70000}, size_t{400000}}) {
    Envelope e = envelopeOfLength(length);
    e.Signature = over.Signature;
    EXPECT_THAT(v.Verify(e), ::brelt::testing::FailsWith(ErrTooLong)) << length;
  }
}

TEST(Verify, AnyChangedValueFailsWithBadSignature) {
  const Envelope signedEnv = Signed(sample(), OperatorKey());
  Verifier v = operatorVerifier();
  ASSERT_TRUE(v.Verify(signedEnv).has_value());

  // Each entry makes one small change to a fresh copy. Even an added argument with an empty value
  // alters the signed bytes, and so does the letter case of a key. The nonce begins with "0", so
  // setting "1" there is a real change.
  const std::pair<const char*, std::function<void(Envelope&)>> changes[] = {
      {"op", [](Envelope& e) { e.Payload.Op = "set-routinG"; }},
      {"arg value", [](Envelope& e) { e.Payload.Args["mode"] = "split"; }},
      {"arg key", [](Envelope& e) { e.Payload.Args = {{"Mode", "full"}, {"reason", "тест"}}; }},
      {"extra arg", [](Envelope& e) { e.Payload.Args["x"] = ""; }},
      {"args dropped", [](Envelope& e) { e.Payload.Args.clear(); }},
      {"nonce", [](Envelope& e) { e.Nonce[0] = '1'; }},
      {"issued_at", [](Envelope& e) { e.IssuedAt -= 1; }},
      {"expires_at", [](Envelope& e) { e.ExpiresAt += 1; }},
  };
  for (const auto& [name, change] : changes) {
    Envelope e = signedEnv;
    change(e);
    auto st = v.Verify(e);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_TRUE(st.error().is(ErrBadSignature)) << name << ": " << st.error().message();
  }
}

TEST(Verify, SignatureFormAndForeignKey) {
  Envelope e = Signed(sample(), OperatorKey());
  Verifier v = operatorVerifier();
  // The raw 64 bytes, from which the wrong forms below are cut or encoded again.
  auto sig = crypto::Base64Decode(e.Signature).value();

  Envelope noSig = e;
  // An absent signature has an error of its own, apart from a wrong one.
  noSig.Signature.clear();
  EXPECT_EQ(v.Verify(noSig).error().message(), "команда: подпись отсутствует");
  EXPECT_TRUE(v.Verify(noSig).error().is(ErrNoSignature));

  // The lengths 63 and 65 sit on either side of the required 64. The row of "!" has the right text
  // length but is outside the base64 alphabet. The last is the genuine signature with a newline
  // after it, which is refused although a seed file may end in one. All of them get the same error
  // as a foreign key.
  const std::pair<const char*, std::string> badForms[] = {
      {"63 bytes", crypto::Base64Encode(std::span(sig).first(63))},
      {"65 bytes", crypto::Base64Encode(std::vector<uint8_t>(65, 1))},
      {"not base64", std::string(88, '!')},
      {"line break", crypto::Base64Encode(sig) + "\n"},
  };
  for (const auto& [name, text] : badForms) {
    Envelope bad = e;
    bad.Signature = text;
    auto st = v.Verify(bad);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_TRUE(st.error().is(ErrBadSignature)) << name;
    EXPECT_EQ(st.error().message(), "команда: подпись неверна или поставлена чужим ключом") << name;
  }

  auto otherSeed = GenerateKey().value().SeedB64;
  Envelope foreign = Signed(sample(), ParsePrivateSeedB64(otherSeed).value());
  EXPECT_TRUE(v.Verify(foreign).error().is(ErrBadSignature));
}

TEST(DecodeEnvelope, LayoutOfTheCarryingJsonDoesNotMatter) {
  Envelope e = Signed(sample(), OperatorKey());
  Verifier v = operatorVerifier();
  std::string reordered = R"(  {"SIG":")" + e.Signature +
                          R"(", "Expires_At": 1700000300,"nonce":"00112233445566778899aabbccddeeff",)"
                          R"( "extra": [1, {"x": null}],
                             "issued_at":1700000000, "Payload": {"args": {"reason": "\u0442\u0435\u0441\u0442",
                             "mode":"full"}, "op": "set-routing", "unknown": 1}}
                          )";
  auto back = DecodeEnvelope(reordered);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(v.Verify(*back).has_value());

  auto printed = DecodeEnvelope(Printed(e));
  ASSERT_TRUE(printed.has_value());
  EXPECT_TRUE(v.Verify(*printed).has_value());
}

// Signed by OpenSSL (pkeyutl -rawin) over the signed bytes written out by
// hand, with the RFC 8032 TEST 1 key.
TEST(Verify, EnvelopeSignedByAnotherImplementation) {
  auto v = NewVerifier(crypto::HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value());
  ASSERT_TRUE(v.has_value());
  // The signature was made without this program's signing code, so a mistake in the signed bytes
  // would show even if Sign and Verify agreed with each other.
  auto e = DecodeEnvelope(testing::ReadTestdata("openssl-signed.json"));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_TRUE(v->Verify(*e).has_value());
  e->Payload.Args["mode"] = "split";
  EXPECT_TRUE(v->Verify(*e).error().is(ErrBadSignature));
}

// A signature covers one reading of the envelope: a repeated member would
// let the verifier and a reader see different commands.
TEST(DecodeEnvelope, RepeatedMembersAreRefused) {
  const std::string bad = "команда: не разобрать конверт: поле ";
  struct Case {
    std::string in;
    std::string want;
  };
  // The message gives the full path of the repeated member, down to a single argument. In the last
  // row "Nonce" counts as a repeat of "nonce" because member names ignore case, and the error uses
  // the lower-case name.
  const Case cases[] = {
      {R"({"payload":{"op":"reconnect"},"payload":{"op":"remove-lock"},"nonce":"n","sig":"s"})",
       bad + "\"payload\" указано больше одного раза"},
      {R"({"payload":{"op":"reconnect","op":"remove-lock"},"nonce":"n","sig":"s"})",
       bad + "\"payload.op\" указано больше одного раза"},
      {R"({"payload":{"op":"set-routing","args":{"mode":"full","mode":"split"}},"nonce":"n"})",
       bad + "\"payload.args.mode\" указано больше одного раза"},
      {R"({"payload":{"op":"reconnect"},"nonce":"a","Nonce":"b"})", bad + "\"nonce\" указано больше одного раза"},
  };
  for (const auto& c : cases) {
    auto e = DecodeEnvelope(c.in);
    ASSERT_FALSE(e.has_value()) << c.in;
    EXPECT_TRUE(e.error().is(ErrBadEnvelope)) << c.in;
    EXPECT_EQ(e.error().message(), c.want) << c.in;
  }
  // Arguments that differ in letter case are two arguments.
  auto two = DecodeEnvelope(R"({"payload":{"op":"run","args":{"a":"1","A":"2"}}})");
  ASSERT_TRUE(two.has_value()) << two.error().message();
  // This input has no nonce, times or signature and still decodes. Absent members are not a
  // decoding error, so a caller has to verify the result before acting on it.
  EXPECT_EQ(two->Payload.Args.size(), 2u);
}

TEST(DecodeEnvelope, EmptyArgsAndNullVerifyAsAbsent) {
  Envelope e = sample();
  e.Payload.Args.clear();
  // Signed with no arguments at all, so the three payloads below verify just when each decodes to
  // an empty set.
  e = Signed(e, OperatorKey());
  Verifier v = operatorVerifier();
  const std::string tail = R"(,"nonce":"00112233445566778899aabbccddeeff","issued_at":1700000000,)"
                           R"("expires_at":1700000300,"sig":")" + e.Signature + "\"}";
  for (const char* payload : {R"({"op":"set-routing","args":{}})", R"({"op":"set-routing","args":null})",
                              R"({"op":"set-routing"})"}) {
    auto back = DecodeEnvelope(std::string(R"({"payload":)") + payload + tail);
    ASSERT_TRUE(back.has_value()) << payload;
    EXPECT_TRUE(v.Verify(*back).has_value()) << payload;
  }
  // A null leaves the field at its empty or zero value, as if the member were absent.
  auto nulls = DecodeEnvelope(R"({"payload":null,"nonce":null,"issued_at":null,"expires_at":null,"sig":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_TRUE(nulls->Payload.Op.empty());
  EXPECT_EQ(nulls->ExpiresAt, 0);
}

TEST(DecodeEnvelope, RefusesWhatIsNotAnEnvelopeWithBadEnvelope) {
  // Among these are a second value after a complete object, a number in quotes, a fraction, and
  // 18446744073709551615, which is 2^64 - 1 and does not fit a signed 64-bit time. Argument values
  // have to be strings, so a bare 1 is refused and not converted.
  const char* bodies[] = {
      "",
      "not json",
      "[1,2]",
      R"({"nonce":"n"} {})",
      R"({"issued_at":"1700000000"})",
      R"({"expires_at":1.5})",
      R"({"expires_at":18446744073709551615})",
      R"({"payload":{"op":7}})",
      R"({"payload":{"op":"x","args":{"k":1}}})",
      R"({"payload":"reconnect"})",
      R"({"sig":["a"]})",
  };
  for (const char* body : bodies) {
    auto r = DecodeEnvelope(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_TRUE(r.error().is(ErrBadEnvelope)) << body;
    EXPECT_TRUE(r.error().message().starts_with("команда: не разобрать конверт: ")) << r.error().message();
    // The 2 stands for the ": " after the general message, so a longer text means that some detail
    // follows it.
    EXPECT_GT(r.error().message().size(), ErrBadEnvelope.message().size() + 2) << body;
  }
}

}  // namespace
}  // namespace brelt::command
