/*
 * Pins down how registered secrets are cut from text and from whole events. Secrets are gathered
 * in a list whose order is the order of replacement, and scrubString runs that list over one
 * string. Redact applies the same cut to an event's message and field values, but replaces a value
 * outright when isSensitiveKey accepts its key.
 */
#include "logs/redactor.h"

#include <gtest/gtest.h>

namespace brelt::logs {
namespace {

const std::string kCut(kRedacted);

TEST(RedactorTest, ReplacementTextIsEighteenBytes) { EXPECT_EQ(kRedacted.size(), 18u); }

TEST(RedactorTest, SecretsShorterThanFourBytesAreIgnored) {
  Redactor r;
  r.RegisterSecret("abc");
  r.RegisterSecret("wxyz");
  r.RegisterSecret("");
  EXPECT_EQ(r.scrubString("abc wxyz"), "abc " + kCut);
}

TEST(RedactorTest, ReplacesEveryOccurrenceCaseSensitively) {
  Redactor r;
  r.RegisterSecret("s3cr");
  // The s3c before the last match is a false start: the search must pick up again at the next s to
  // find the secret.
  EXPECT_EQ(r.scrubString("s3crs3cr-S3CR-s3cs3cr"), kCut + kCut + "-S3CR-s3c" + kCut);
  EXPECT_EQ(r.scrubString(""), "");
}

TEST(RedactorTest, NonOverlappingLeftToRight) {
  Redactor r;
  r.RegisterSecret("aaaa");
  EXPECT_EQ(r.scrubString("aaaaaa"), kCut + "aa");
}

TEST(RedactorTest, RegistrationOrderIsReplacementOrder) {
  Redactor r;
  r.RegisterSecret("abcd");
  r.RegisterSecret("bcde");
  // Cutting abcd first breaks up bcde, so e survives; in the reverse order bcde goes first and a
  // survives.
  EXPECT_EQ(r.scrubString("xabcdex"), "x" + kCut + "ex");

  Redactor reversed;
  reversed.RegisterSecret("bcde");
  reversed.RegisterSecret("abcd");
  EXPECT_EQ(reversed.scrubString("xabcdex"), "xa" + kCut + "x");
}

TEST(RedactorTest, RegisteringTwiceKeepsOneEntryAndItsPlace) {
  Redactor r;
  r.RegisterSecret("abcd");
  r.RegisterSecret("bcde");
  r.RegisterSecret("abcd");  // were it appended again, nothing would show; its place must stay first
  EXPECT_EQ(r.scrubString("xabcdex"), "x" + kCut + "ex");
}

TEST(RedactorTest, SensitiveKeys) {
  // Case is ignored and the sensitive part may sit inside a longer key, as in root_password.
  // U+212A lowers to k and U+0130 to i.
  const char* sensitive[] = {
      "password",   "Password",    "root_password", "PASSWD",      "db_pwd",   "SigningSecret", "tokens",
      "auth_TOKEN", "private",     "privKey",       "private_key", "APIKEY",   "api_key",       "credentials",
      "passphrase", "SSH_Key_Path", "sshkey",
      // Characters outside ASCII whose lower case is an ASCII letter count too.
      "to\u212Aen", "pr\u0130vate",
  };
  for (const char* key : sensitive) EXPECT_TRUE(Redactor::isSensitiveKey(key)) << key;
  // Fragments such as pass or tok are not enough, and the hyphen in ssh-key is not taken for the
  // underscore of SSH_Key_Path.
  const char* plain[] = {"op", "reason", "slug", "", "pass", "word", "tok", "ssh-key", "api-key", "пароль"};
  for (const char* key : plain) EXPECT_FALSE(Redactor::isSensitiveKey(key)) << key;
}

TEST(RedactorTest, RedactScrubsMessageAndValuesButNeverKindKeysOrTime) {
  Redactor r;
  r.RegisterSecret("hunter2");
  Event ev;
  ev.Time = Instant::FromCivil(std::chrono::year{2024} / 7 / 1, std::chrono::hours(10)).In(std::chrono::hours(3));
  ev.Kind = "kind-hunter2";
  ev.Msg = "пароль hunter2 принят";
  ev = std::move(ev)
           .With("Password", "anything at all")
           .With("reason", "got hunter2 twice: hunter2")
           .With("hunter2-key", "plain");
  // Password loses its whole value because of the key, reason loses just the matches, and
  // hunter2-key keeps its name though it holds the secret.
  Event out = r.Redact(ev);
  EXPECT_EQ(out.Time, ev.Time);
  EXPECT_EQ(out.Kind, "kind-hunter2");
  EXPECT_EQ(out.Msg, "пароль " + kCut + " принят");
  EXPECT_EQ(out.Fields, (std::map<std::string, std::string>{
                            {"Password", kCut},
                            {"hunter2-key", "plain"},
                            {"reason", "got " + kCut + " twice: " + kCut},
                        }));
  EXPECT_EQ(ev.Msg, "пароль hunter2 принят") << "the original is left alone";
}

TEST(RedactorTest, SensitiveValueIsCutEvenWhenEmpty) {
  Redactor r;
  Event ev;
  ev.Fields["token"] = "";
  // The mark replaces an empty value too, so the output does not tell whether one was set.
  EXPECT_EQ(r.Redact(ev).Fields.at("token"), kCut);
  EXPECT_TRUE(r.Redact(Event{}).Fields.empty());
}

}  // namespace
}  // namespace brelt::logs
