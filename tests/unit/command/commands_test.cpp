/*
 * Runs the keygen and sign commands in-process and checks what they print, which files they leave
 * and which errors they return. A case passes an argument list through run, which captures both
 * streams beside the returned status, while runLosing hands the command an output stream that
 * fails. Successful sign output goes back through DecodeEnvelope and a verifier holding the
 * built-in public key, so the seed written by seedFile has to be the one that matches that key.
 * Tests that touch files make their own TempDir first and build the paths from it.
 */
#include "command/commands.h"

#include <functional>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/flags.h"
#include "base/output.h"
#include "base/strings.h"
#include "command/errors.h"
#include "command/verifier.h"
#include "crypto/base64.h"
#include "support/support.h"
#include "test_support.h"

namespace brelt::command {
namespace {

using ::brelt::testing::IsOk;

using ::brelt::testing::TempDir;

struct Outcome {
  Status status;
  std::string out;
  std::string err;
};

// The arguments carry no program name. They are taken by value, so the span given to fn stays
// valid for the whole call, and both streams are returned on failure too, which lets a test check
// that a refused command printed nothing.
Outcome run(Status (*fn)(std::span<const std::string>, std::ostream&, std::ostream&), std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  Status st = fn(args, out, err);
  return Outcome{std::move(st), out.str(), err.str()};
}

// Returns the path as UTF-8 text because it is spliced into a command line. The write is checked
// with EXPECT, since ASSERT needs a function that returns void.
std::string seedFile(const TempDir& dir) {
  auto p = dir / "operator.seed";
  EXPECT_TRUE(platform::WriteFileAtomic(p, testing::ReadTestdata("operator-test.seed")).has_value());
  return platform::PathToUtf8(p);
}

// The printed envelope, decoded and checked against the built-in key.
Envelope verifiedEnvelope(const std::string& printed) {
  // The command ends the JSON with a newline of its own, so the output can be shown in a terminal
  // or piped as a complete line.
  EXPECT_TRUE(printed.ends_with("}\n")) << printed;
  auto e = DecodeEnvelope(printed);
  EXPECT_TRUE(e.has_value());
  auto v = NewVerifier(TrustedPublicKey().value()).value();
  // A failed decode is replaced by an empty envelope, so the helper records a failure and goes on
  // instead of reading a missing value. The empty envelope has no signature and fails here as
  // well.
  EXPECT_TRUE(v.Verify(e.value_or(Envelope{})).has_value());
  return e.value_or(Envelope{});
}

TEST(Keygen, PrintsBothKeysPrivateFirst) {
  Outcome r = run(RunKeygen, {});
  ASSERT_THAT(r.status, IsOk());
  auto lines = strings::Split(r.out, '\n');
  // Four lines, each ended by a newline, split into five pieces, the last of them empty.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "# ПРИВАТНЫЙ ключ (держите у СЕБЯ, не на сервере клиента, не в git):");
  ASSERT_TRUE(lines[1].starts_with("PRIVATE: "));
  EXPECT_TRUE(lines[2].starts_with("# публичный ключ — вшить в сборку")) << lines[2];
  EXPECT_NE(lines[2].find("TrustedPublicKeyB64"), std::string::npos);
  ASSERT_TRUE(lines[3].starts_with("PUBLIC: "));
  EXPECT_EQ(lines[4], "");

  // The offsets 9 here and 8 below are the lengths of "PRIVATE: " and "PUBLIC: ".
  auto priv = ParsePrivateSeedB64(lines[1].substr(9));
  ASSERT_TRUE(priv.has_value());
  // The parsed private key is the 32-byte seed followed by the 32-byte public key, so the part
  // from byte 32 must encode to the printed public line.
  EXPECT_EQ(crypto::Base64Encode(std::span(*priv).subspan(32)), lines[3].substr(8));
  EXPECT_TRUE(r.err.empty());
}

TEST(Keygen, WritesKeyFilesPrivateOneOwnerOnly) {
  TempDir dir;
  auto priv = dir / "op.key";
  auto pub = dir / "op.pub";
  // A file left readable by others, replaced on purpose, must not stay so
  // once it holds the seed.
  ASSERT_TRUE(platform::WriteFileAtomic(priv, "old text that is longer than a seed, to be truncated away\n", 0644)
                  .has_value());
  // Mixes the spellings on purpose: one dash with the value as the next argument, and two dashes
  // with "=". --force is needed because the private key file already exists.
  Outcome r = run(RunKeygen,
                  {"-priv-out", platform::PathToUtf8(priv), "--pub-out=" + platform::PathToUtf8(pub), "--force"});
  ASSERT_THAT(r.status, IsOk());
  EXPECT_EQ(r.out, "# ПРИВАТНЫЙ ключ записан в " + platform::PathToUtf8(priv) +
                       " (0600) — держите у СЕБЯ, не на сервере клиента, не в git\n"
                       "# публичный ключ записан в " + platform::PathToUtf8(pub) + " — вшить в сборку\n");

  std::string seedText = platform::ReadFile(priv).value();
  std::string pubText = platform::ReadFile(pub).value();
  // 32 bytes make 44 base64 characters, and the newline makes 45. The old text was longer, so a
  // leftover tail would show in this size.
  ASSERT_EQ(seedText.size(), 45u);
  ASSERT_EQ(pubText.size(), 45u);
  EXPECT_EQ(seedText.back(), '\n');
  // The text is passed with its newline still on, so the parser has to accept a key file exactly
  // as keygen writes it.
  auto key = ParsePrivateSeedB64(seedText);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(crypto::Base64Encode(std::span(*key).subspan(32)) + "\n", pubText);
#ifndef _WIN32
  using std::filesystem::perms;
  // Masking with perms::all leaves just the nine read, write and execute bits: 0600 for the
  // private file and 0644 for the public one, although the private path started out as 0644.
  EXPECT_EQ(std::filesystem::status(priv).permissions() & perms::all, perms::owner_read | perms::owner_write);
  EXPECT_EQ(std::filesystem::status(pub).permissions() & perms::all,
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
#endif
}

// An existing private key file is the operator's only copy of a key that
// may already be built in somewhere: it is refused before anything is made
// or printed, unless --force says to replace it.
TEST(Keygen, ExistingPrivateKeyFileIsKeptUnlessForced) {
  TempDir dir;
  const std::string old = "b2xkIGtleSBvbGQga2V5IG9sZCBrZXkgb2xkIGtleSE=\n";
  struct Case {
    const char* name;
    std::filesystem::path path;
    // Each path is filled just before its own run. An ASSERT inside such a lambda leaves the
    // lambda, not the test.
    std::function<void(const std::filesystem::path&)> make;
  };
  // An empty file counts as an existing key too. A dangling link also has to be refused, although
  // std::filesystem::exists follows links and would report nothing there.
  const Case cases[] = {
      {"a file", dir / "op.key", [&](const auto& p) { ASSERT_TRUE(platform::WriteFileAtomic(p, old).has_value()); }},
      {"an empty file", dir / "empty.key", [&](const auto& p) { ASSERT_TRUE(platform::WriteFileAtomic(p, "").has_value()); }},
#ifndef _WIN32
      {"a dangling link", dir / "link.key", [&](const auto& p) { std::filesystem::create_symlink(dir / "nowhere", p); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(c.path);
    const std::string shown = platform::PathToUtf8(c.path);
    // A public path is given as well, so that the check below can show that the refusal came
    // before either file was written.
    Outcome refused = run(RunKeygen, {"--priv-out", shown, "--pub-out", platform::PathToUtf8(dir / "op.pub")});
    EXPECT_THAT(refused.status, ::brelt::testing::FailsWithMessage(
                                    "приватный ключ: файл " + shown +
                                    " уже есть — не перезаписываю (прежний ключ пропал бы); другой путь или --force"));
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "op.pub"));
  }
  EXPECT_EQ(platform::ReadFile(dir / "op.key").value_or(""), old);

  Outcome forced = run(RunKeygen, {"--priv-out", platform::PathToUtf8(dir / "op.key"), "--force"});
  ASSERT_THAT(forced.status, IsOk());
  // If the read failed, the empty text would still differ from the old key; the parse below is
  // what catches that case.
  std::string seed = platform::ReadFile(dir / "op.key").value_or("");
  EXPECT_NE(seed, old);
  EXPECT_THAT(ParsePrivateSeedB64(seed), IsOk());
#ifndef _WIN32
  // A link is replaced, not written through.
  ASSERT_THAT(run(RunKeygen, {"--priv-out", platform::PathToUtf8(dir / "link.key"), "--force"}).status, IsOk());
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.key"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
#endif
}

TEST(Keygen, OneFileForBothKeysIsRefused) {
  TempDir dir;
  const std::string key = platform::PathToUtf8(dir / "op.key");
  // The second spelling goes through "sub", a directory that is not created, so the two paths have
  // to be compared after resolving ".." and not as plain text. --force does not lift this refusal:
  // it permits replacing an old key, not losing the new one.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--priv-out", key, "--pub-out", key},
           {"--priv-out", key, "--pub-out", platform::PathToUtf8(dir / "sub" / ".." / "op.key"), "--force"}}) {
    Outcome r = run(RunKeygen, args);
    EXPECT_THAT(r.status, ::brelt::testing::FailsWithMessage("--priv-out и --pub-out называют один файл " + key +
                                                             ": приватный ключ в нём был бы затёрт публичным"));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "op.key"));
}

TEST(Keygen, PublicFileFailureComesAfterThePrivateKey) {
  TempDir dir;
  // A directory with something in it stands at the path, so a file can neither be written there
  // nor renamed over it.
  std::filesystem::create_directories(dir / "taken/x");
  // Without --priv-out the private key goes to the output, and that happens before the public file
  // is tried. The operator therefore still has the private key when the second step fails.
  Outcome r = run(RunKeygen, {"--pub-out", platform::PathToUtf8(dir / "taken")});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().message().starts_with("публичный ключ: ")) << r.status.error().message();
  EXPECT_TRUE(r.out.find("PRIVATE: ") != std::string::npos);
  EXPECT_TRUE(r.out.find("PUBLIC") == std::string::npos);

  // With the bad path on the private side the first step fails, so not even the public key is
  // printed.
  Outcome bad = run(RunKeygen, {"--priv-out", platform::PathToUtf8(dir / "taken")});
  ASSERT_FALSE(bad.status.has_value());
  EXPECT_TRUE(bad.status.error().message().starts_with("приватный ключ: ")) << bad.status.error().message();
  EXPECT_EQ(bad.out, "");
}

TEST(Keygen, ParserComplaintsAndHelp) {
  Outcome unknown = run(RunKeygen, {"--bogus"});
  ASSERT_FALSE(unknown.status.has_value());
  // The parser writes its complaint and the list of flags to the error stream, which keeps the
  // standard output empty.
  EXPECT_NE(unknown.err.find("priv-out"), std::string::npos) << unknown.err;
  EXPECT_EQ(unknown.out, "");

  Outcome help = run(RunKeygen, {"-h"});
  ASSERT_FALSE(help.status.has_value());
  // Help comes back as an error of its own kind, so a caller can tell it from a wrong flag.
  EXPECT_TRUE(help.status.error().is(flags::ErrHelp));
  EXPECT_NE(help.err.find("файл для ПРИВАТНОГО ключа (0600); пусто — в stdout"), std::string::npos) << help.err;
}

// An output that loses what it is given: at once (a closed pipe) or when
// its buffer is flushed (a full disk).
class LosingBuf : public std::stringbuf {
 public:
  explicit LosingBuf(bool atFlush) : atFlush_(atFlush) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Reporting zero characters written makes the ostream set its badbit, so the loss is visible
    // right after the write.
    return atFlush_ ? std::stringbuf::xsputn(s, n) : 0;
  }
  // Reached when a single character finds no room in the buffer; returning eof fails that write as
  // well.
  int_type overflow(int_type c) override { return atFlush_ ? std::stringbuf::overflow(c) : traits_type::eof(); }
  // Fails in both modes. With atFlush the writes themselves succeed, so a command that checks its
  // stream without flushing it would miss the loss.
  int sync() override { return -1; }

 private:
  bool atFlush_;
};

Status runLosing(Status (*fn)(std::span<const std::string>, std::ostream&, std::ostream&),
                 std::vector<std::string> args, bool atFlush) {
  LosingBuf buf(atFlush);
  std::ostream out(&buf);
  std::ostringstream err;
  return fn(args, out, err);
}

TEST(LostOutput, FailsEverySubCommandThatPrints) {
  TempDir dir;
  std::string pubOut = platform::PathToUtf8(dir / "op.pub");
  std::string privOut = platform::PathToUtf8(dir / "op.key");
  const std::string lost = ErrOutputLost.message();
  // The three keygen rows expect the private key prefix even when both keys go to files, because
  // the first line printed is then the note about the private file. --force is there because each
  // row runs twice and a key file from an earlier pass may be in the way.
  struct Case {
    const char* name;
    Status (*fn)(std::span<const std::string>, std::ostream&, std::ostream&);
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"keygen: private key printed", RunKeygen, {}, "приватный ключ: " + lost},
      {"keygen: public key printed", RunKeygen, {"--priv-out", privOut, "--force"}, "приватный ключ: " + lost},
      {"keygen: both in files", RunKeygen, {"--priv-out", privOut, "--pub-out", pubOut, "--force"},
       "приватный ключ: " + lost},
      {"sign", RunSign, {"--key", seedFile(dir), "--op", "reconnect"}, lost},
  };
  for (const Case& c : cases) {
    for (bool atFlush : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (atFlush ? ", lost at flush" : ", lost at write"));
      Status st = runLosing(c.fn, c.args, atFlush);
      EXPECT_THAT(st, ::brelt::testing::FailsWith(ErrOutputLost));
      EXPECT_THAT(st, ::brelt::testing::FailsWithMessage(c.message));
    }
  }
}

TEST(SignCommand, TooLongCommandIsNamedSoAndPrintsNothing) {
  TempDir dir;
  // The argument alone is 70000 bytes, more than the 65000 allowed for the signed part, so the
  // nonce and times do not matter to the outcome.
  Outcome r = run(RunSign, {"--key", seedFile(dir), "--op", "run", "--arg", "cmd=" + std::string(70000, 'x')});
  EXPECT_THAT(r.status, ::brelt::testing::FailsWith(ErrTooLong));
  EXPECT_THAT(r.status, ::brelt::testing::FailsWithSubstr("команда: слишком длинная: подписываемая часть "));
  EXPECT_EQ(r.out, "");
}

TEST(SignCommand, PrintsAVerifiableEnvelope) {
  TempDir dir;
  Outcome r = run(RunSign, {"--key", seedFile(dir), "--op", "reconnect"});
  ASSERT_THAT(r.status, IsOk());
  EXPECT_EQ(r.out.find("args"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("{\n  \"payload\": {\n    \"op\": \"reconnect\"\n  },\n  \"nonce\": \"")) << r.out;
  Envelope e = verifiedEnvelope(r.out);
  EXPECT_EQ(e.Payload.Op, "reconnect");
  // No --ttl was given, so this is the default lifetime of five minutes, in seconds.
  EXPECT_EQ(e.ExpiresAt - e.IssuedAt, 300);
}

TEST(SignCommand, ArgumentsSplitAtTheFirstEqualsSignLastValueWins) {
  TempDir dir;
  // "a=b=c" gives key "a" with value "b=c", "=x" gives an empty key, and "mode=full" replaces the
  // earlier "mode=split". Parsing stops at the first argument that is not an option, so the later
  // "--op nope" has no effect.
  Outcome r = run(RunSign, {"-key=" + seedFile(dir), "-op", "set-routing", "--ttl", "90s", "--arg", "a=b=c", "--arg=mode=split",
                        "--arg", "=x", "--arg", "mode=full", "ignored-after-options", "--op", "nope"});
  ASSERT_THAT(r.status, IsOk());
  Envelope e = verifiedEnvelope(r.out);
  EXPECT_EQ(e.Payload.Op, "set-routing");
  EXPECT_EQ(e.Payload.Args, (Args{{"", "x"}, {"a", "b=c"}, {"mode", "full"}}));
  EXPECT_EQ(e.ExpiresAt - e.IssuedAt, 90);
}

TEST(SignCommand, FailuresPrintNothing) {
  TempDir dir;
  std::string key = seedFile(dir);
  // Proper base64 of 31 bytes, so the length check is what refuses it and not the decoder.
  auto shortSeed = dir / "short.seed";
  ASSERT_TRUE(platform::WriteFileAtomic(shortSeed, crypto::Base64Encode(std::vector<uint8_t>(31, 9)) + "\n").has_value());
  const std::string usage = "использование: brelt sign --key <privkey> --op <op> [--arg k=v]... [--ttl 5m]";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // A ttl of "0" passes the flag parser without a unit and is refused later by the signing step. A
  // missing key and a missing op both end in the usage line, while a malformed --arg is reported
  // by the parser, which names the flag with one dash.
  const Case cases[] = {
      {"zero ttl", {"--key", key, "--op", "reconnect", "--ttl", "0"}, "подпись: ttl должен быть > 0"},
      {"no key", {"--op", "reconnect"}, usage},
      {"no op", {"--key", key}, usage},
      {"seed of 31 bytes", {"--key", platform::PathToUtf8(shortSeed), "--op", "x"}, "приватный ключ (seed): 31 байт, нужно 32"},
      {"arg without =", {"--key", key, "--op", "x", "--arg", "x"},
       "неверное значение \"x\" флага -arg: аргумент должен быть k=v, получено \"x\""},
  };
  for (const auto& c : cases) {
    Outcome r = run(RunSign, c.args);
    ASSERT_FALSE(r.status.has_value()) << c.name;
    EXPECT_EQ(r.status.error().message(), c.message) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }

  Outcome missing = run(RunSign, {"--key", platform::PathToUtf8(dir / "absent.seed"), "--op", "x"});
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_TRUE(missing.status.error().message().starts_with("приватный ключ: ")) << missing.status.error().message();

  Outcome badArg = run(RunSign, {"--arg", "novalue"});
  EXPECT_NE(badArg.err.find("аргумент k=v (можно несколько раз)"), std::string::npos) << badArg.err;

  // A duration has to be written like "5m" or "90s"; the parser refuses this one and prints the
  // flag's help text.
  Outcome badTtl = run(RunSign, {"--ttl", "5 minutes"});
  ASSERT_FALSE(badTtl.status.has_value());
  EXPECT_NE(badTtl.err.find("срок жизни команды"), std::string::npos) << badTtl.err;
}

}  // namespace
}  // namespace brelt::command
