// The pure parts of a move: arguments, the pack, client.env, the address
// rewrite and the identity check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/strings.h"
#include "serverswap/swapper.h"
#include "support/support.h"
#include "unit/archive/raw_tar.h"

namespace brelt::serverswap {
namespace {

using namespace ::brelt::testing;

// One call reports all bad arguments together: refusals are joined with "; " in the order slug,
// new_ip, root_password, pack_path. The empty map yields four refusals and none for new_ssh_port,
// because an absent port takes its default. In the last case pack_path is a single blank, which is
// trimmed first and so counts as empty.
TEST(ParseRequest, RefusalsAreCollectedAndJoined) {
  struct Case {
    const char* name;
    command::Args args;
    const char* message;
  };
  const char* prefix = "замена сервера: негодные аргументы: ";
  std::vector<Case> cases = {
      {"slug and pack missing", {{"new_ip", "1.2.3.4"}, {"root_password", "pw"}},
       "slug: пуст или недопустимые знаки (ожидалось [a-z0-9-]); pack_path: пуст"},
      {"everything missing", {},
       "slug: пуст или недопустимые знаки (ожидалось [a-z0-9-]); new_ip: пуст или не IP-адрес; "
       "root_password: пуст; pack_path: пуст"},
      {"upper-case slug", {{"slug", "Anna"}, {"new_ip", "192.0.2.1"}, {"root_password", "p"}, {"pack_path", "x"}},
       "slug: пуст или недопустимые знаки (ожидалось [a-z0-9-])"},
      {"slug starting with a dash", {{"slug", "-a"}, {"new_ip", "192.0.2.1"}, {"root_password", "p"}, {"pack_path", "x"}},
       "slug: пуст или недопустимые знаки (ожидалось [a-z0-9-])"},
      {"port 0", {{"slug", "a"}, {"new_ip", "192.0.2.1"}, {"root_password", "p"}, {"pack_path", "x"}, {"new_ssh_port", "0"}},
       "new_ssh_port: не порт 1..65535"},
      {"port 65536",
       {{"slug", "a"}, {"new_ip", "192.0.2.1"}, {"root_password", "p"}, {"pack_path", "x"}, {"new_ssh_port", "65536"}},
       "new_ssh_port: не порт 1..65535"},
      {"port with a sign",
       {{"slug", "a"}, {"new_ip", "192.0.2.1"}, {"root_password", "p"}, {"pack_path", "x"}, {"new_ssh_port", "+22"}},
       "new_ssh_port: не порт 1..65535"},
      {"host with a blank", {{"slug", "a"}, {"new_ip", "a b"}, {"root_password", "p"}, {"pack_path", "x"}},
       "new_ip: пуст или не IP-адрес"},
      // vpn.conf takes only an address: a name would leave the desktop with
      // a configuration its own reader refuses.
      {"localhost", {{"slug", "a"}, {"new_ip", "localhost"}, {"root_password", "p"}, {"pack_path", "x"}},
       "new_ip: пуст или не IP-адрес"},
      {"blank password", {{"slug", "a"}, {"new_ip", "192.0.2.1"}, {"root_password", ""}, {"pack_path", " "}},
       "root_password: пуст; pack_path: пуст"},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT line, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parseRequest(c.args), FailsWithMessage(std::string(prefix) + c.message));
  }
}

// A password may begin or end with a blank, so " p w " has to come through untouched; trimming it
// would make the login fail. The other values are trimmed, the address is also put in canonical
// form (2001:DB8:0::5 becomes 2001:db8::5), and a port of blanks only is treated as absent and
// gives 22.
TEST(ParseRequest, TrimsAllButThePasswordAndDefaultsThePort) {
  command::Args args = {{"slug", " anna\t"}, {"new_ip", " 2001:DB8:0::5 "}, {"root_password", " p w "},
                        {"pack_path", " /p.tgz "}, {"new_ssh_port", "  "}};
  auto req = parseRequest(args);
  // Fatal on purpose: the lines below dereference req, which holds no request when parsing failed.
  ASSERT_THAT(req, IsOk());
  EXPECT_EQ(req->slug, "anna");
  EXPECT_EQ(req->newIP, "2001:db8::5");
  EXPECT_EQ(req->password, " p w ");
  EXPECT_EQ(req->packPath, "/p.tgz");
  EXPECT_EQ(req->sshPort, 22);

  // 65535 and 1 are the inclusive ends of the range; together with the refused 0 and 65536 above
  // they fix both borders.
  args["new_ssh_port"] = " 65535 ";
  EXPECT_EQ(parseRequest(args)->sshPort, 65535);
  args["new_ssh_port"] = "1";
  EXPECT_EQ(parseRequest(args)->sshPort, 1);
}

// The result is the address in canonical spelling, or nullopt. Nothing is trimmed here, so a
// trailing newline is enough for a refusal, and a caller has to strip blanks first. Brackets, a
// zone such as %eth0, an attached port and a leading zero as in 07 are refused too, while an
// IPv4-mapped IPv6 address keeps its dotted form.
TEST(ServerIP, AddressesOnlyInTheirCanonicalText) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::1", "::1"},
      {"2001:DB8:0:0::5", "2001:db8::5"},
      {"::ffff:203.0.113.7", "::ffff:203.0.113.7"},
      // Names, even ones the tools would resolve, are not addresses.
      {"localhost", std::nullopt},
      {"vpn.example.org", std::nullopt},
      {"a", std::nullopt},
      {"", std::nullopt},
      {"-a", std::nullopt},
      {"a b", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"203.0.113.07", std::nullopt},
      {"203.0.113.7:22", std::nullopt},
      {"203.0.113.7\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the input itself is printed when a comparison fails.
    EXPECT_EQ(canonicalServerIP(c.in), c.want) << c.in;
  }
}

// ---------------------------------------------------------------- the pack

class PackTest : public ::testing::Test {
 protected:
  // Each call writes to the same pack.tar.gz, so a second call within a test replaces the first
  // pack and both returned paths then name the new one. The check is an EXPECT because
  // GoogleTest's ASSERT macros cannot be used in a function that returns a value.
  std::filesystem::path pack(std::vector<archive::File> files) {
    auto bytes = archive::PackTarGz(std::move(files));
    EXPECT_THAT(bytes, IsOk());
    auto p = dir_ / "pack.tar.gz";
    WriteFile(p, *bytes);
    return p;
  }
  // GoogleTest builds a new fixture object for each test, so packs written by one test are not
  // seen by another.
  TempDir dir_;
};

TEST_F(PackTest, FindsTheClientsEnvUnderTheToolkitRoot) {
  auto p = pack({{"drumla-anna/clients/anna/vpn/client.env", 0600, "DOMAIN=a.example\n"},
                 {"drumla-anna/development/drumla/drumla", 0755, "#!/bin/sh\n"}});
  // value_or turns a failed read into "?", which matches no expected content, so an error shows up
  // as a plain mismatch.
  EXPECT_EQ(readPackClientEnv(p, "anna").value_or("?"), "DOMAIN=a.example\n");
  // A pack made without the root folder names the file directly.
  p = pack({{"clients/anna/vpn/client.env", 0600, "X=1\n"}});
  EXPECT_EQ(readPackClientEnv(p, "anna").value_or("?"), "X=1\n");
  // Names are compared cleaned.
  p = pack({{"./drumla-anna//clients/anna/./vpn/client.env", 0600, "Y=1\n"}});
  EXPECT_EQ(readPackClientEnv(p, "anna").value_or("?"), "Y=1\n");
}

// The reader used to stop at the client's file, so what came after it was
// never checked although the new server unpacks it all.
TEST_F(PackTest, UnsafeNamesAnywhereInTheArchiveRefuseThePack) {
  // Every archive below also holds this valid client.env, so a refusal can come only from the
  // unsafe name and not from a missing file.
  const std::string env = RawTarFile("drumla-anna/clients/anna/vpn/client.env", "DOMAIN=a.example\n");
  struct Case {
    const char* name;
    std::string tar;
    const char* bad;
  };
  // The bad entry stands after the wanted file in four rows and before it in the last, so neither
  // position may escape the check. In drumla-anna/../../evil the name goes one folder down and two
  // up, ending outside the root although it starts harmlessly. Type '2' is a symbolic link in tar;
  // it carries no data, hence size 0, and its own name is checked like a file's.
  const Case cases[] = {
      {"climbing out after the file", env + RawTarFile("../../etc/cron.d/evil", "* * * * * root x\n"),
       "../../etc/cron.d/evil"},
      {"absolute after the file", env + RawTarFile("/etc/cron.d/evil", "x"), "/etc/cron.d/evil"},
      {"climbing out inside a later name", env + RawTarFile("drumla-anna/../../evil", "x"), "drumla-anna/../../evil"},
      {"a link climbing out after the file", env + RawTarHeader("../evil-link", '2', 0), "../evil-link"},
      {"climbing out before the file", RawTarFile("../evil", "x") + env, "../evil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gz = archive::GzipWriter::New();
    ASSERT_THAT(gz, IsOk());
    ASSERT_THAT(gz->Write(c.tar + RawTarEnd()), IsOk());
    // Close has to come before take: a gzip stream ends with a checksum and length, and without
    // them the reader would fail on a cut stream instead of on the name.
    ASSERT_THAT(gz->Close(), IsOk());
    WriteFile(dir_ / "evil.tar.gz", gz->take());
    auto got = readPackClientEnv(dir_ / "evil.tar.gz", "anna");
    // The error keeps its kind through the added prefix, so callers can test for ErrUnsafeName.
    // The message quotes the name as it stands in the archive, with its ".." parts, not the
    // cleaned form.
    EXPECT_THAT(got, FailsWith(archive::ErrUnsafeName));
    EXPECT_THAT(got, FailsWithSubstr("пакет сервера: чтение tar: "));
    EXPECT_THAT(got, FailsWithSubstr(c.bad));
  }
}

// The slug must match a whole path component: clients/xanna/vpn/client.env ends in
// "anna/vpn/client.env" and still does not count as anna's file. The message gives the path looked
// for and the slug, which points to a pack picked for the wrong client.
TEST_F(PackTest, AnotherClientsPackNamesTheWantedFileAndSlug) {
  auto p = pack({{"drumla-boris/clients/boris/vpn/client.env", 0600, "DOMAIN=b\n"},
                 {"drumla-boris/clients/xanna/vpn/client.env", 0600, "DOMAIN=c\n"}});
  EXPECT_THAT(readPackClientEnv(p, "anna"),
              FailsWithMessage("пакет сервера: в архиве нет clients/anna/vpn/client.env (это пакет клиента \"anna\"?)"));
}

TEST_F(PackTest, SizeLimitIsInclusive) {
  // A file of exactly kMaxClientEnv bytes is accepted and one byte more is refused. The literal
  // 262144 is written out below, so changing the constant breaks this test as well as the message.
  std::string atLimit(kMaxClientEnv, 'x');
  auto p = pack({{"clients/anna/vpn/client.env", 0600, atLimit}});
  EXPECT_EQ(readPackClientEnv(p, "anna").value_or("").size(), 262144u);
  p = pack({{"clients/anna/vpn/client.env", 0600, atLimit + "x"}});
  EXPECT_THAT(readPackClientEnv(p, "anna"),
              FailsWithMessage("пакет сервера: client.env неправдоподобно велик (> 262144 байт)"));
}

TEST_F(PackTest, BrokenPacks) {
  WriteFile(dir_ / "plain.tar.gz", "not a gzip stream at all");
  EXPECT_THAT(readPackClientEnv(dir_ / "plain.tar.gz", "anna"), FailsWith(archive::ErrNotGzip));
  EXPECT_THAT(readPackClientEnv(dir_ / "plain.tar.gz", "anna"), FailsWithSubstr("пакет сервера: не gzip: "));
  // For a file that does not exist only the common prefix is checked, not the reason that follows
  // it.
  EXPECT_THAT(readPackClientEnv(dir_ / "missing.tar.gz", "anna"), FailsWithSubstr("пакет сервера: "));
  auto bytes = archive::PackTarGz({{"clients/anna/vpn/client.env", 0600, std::string(5000, 'x')}});
  // Half of the stream still has its gzip header, so it is recognised as gzip and fails later,
  // while being read.
  WriteFile(dir_ / "cut.tar.gz", bytes->substr(0, bytes->size() / 2));
  auto cut = readPackClientEnv(dir_ / "cut.tar.gz", "anna");
  ASSERT_FALSE(cut.has_value());
  // The prefix stops at "чтение", so the test does not fix which layer, gzip or tar, notices the
  // cut.
  EXPECT_THAT(cut.error().message(), ::testing::StartsWith("пакет сервера: чтение"));
}

// ---------------------------------------------------------------- client.env

TEST(ParseEnv, ReadsPairs) {
  // Comments, empty lines and CR line ends are dropped, and blanks around names and values are
  // trimmed. One matching pair of quotes is removed, so "u-1" and 'chrome' lose theirs, but the
  // lone quote of Q stays as its value. The split is at the first "=", which gives X the value
  // a=b, and EMPTY is kept with an empty value.
  auto env = parseEnv("# comment\r\n\nDOMAIN = a.example \r\nUUID=\"u-1\"\n  FP='chrome'\nQ=\"\nEMPTY=\nX=a=b\n");
  ASSERT_THAT(env, IsOk());
  EXPECT_EQ(*env, (EnvMap{{"DOMAIN", "a.example"}, {"UUID", "u-1"}, {"FP", "chrome"}, {"Q", "\""}, {"EMPTY", ""},
                          {"X", "a=b"}}));
}

TEST(ParseEnv, Refusals) {
  EXPECT_THAT(parseEnv("A=1\n=2\n"), FailsWithMessage("строка 2: не вида ИМЯ=значение"));
  EXPECT_THAT(parseEnv("A=1\n\njust words\n"), FailsWithMessage("строка 3: не вида ИМЯ=значение"));
  // Names are compared after trimming, so "A = 2" repeats A; it is refused rather than letting one
  // value win silently.
  EXPECT_THAT(parseEnv("A=1\nA = 2\n"), FailsWithMessage("ключ A задан дважды"));
  EXPECT_THAT(parseEnv("# only\n\n"), FailsWithMessage("пустой client.env (ни одной пары ИМЯ=значение)"));
  EXPECT_THAT(parseEnv(""), FailsWithMessage("пустой client.env (ни одной пары ИМЯ=значение)"));
}

TEST(RewriteAddress, ChangesOnlyTheAddressLines) {
  // Covers what must survive: the commented SERVER_IP, the CRLF ends and the missing final
  // newline. Only the address lines are written anew, which drops the blanks around the name and
  // "=".
  std::string in = "# SERVER_IP=old in a comment\nDOMAIN=a\r\n SERVER_IP = 198.51.100.1\r\nSERVER_SSH_PORT=2200\nX=1";
  auto out = rewriteAddress(in, "203.0.113.7", 22);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(*out, "# SERVER_IP=old in a comment\nDOMAIN=a\r\nSERVER_IP=203.0.113.7\r\nSERVER_SSH_PORT=22\nX=1");
  // Without a SERVER_SSH_PORT line none is added: port 2222 appears nowhere in the result.
  EXPECT_EQ(rewriteAddress("SERVER_IP=1.1.1.1\n", "2001:db8::5", 2222).value_or("?"), "SERVER_IP=2001:db8::5\n");
}

TEST(RewriteAddress, Refusals) {
  // The text has a SERVER_IP line, so the refusal is about the new address alone; the old value
  // "1" is not judged.
  for (const char* bad : {"a b", "localhost", "h.example"}) {
    EXPECT_THAT(rewriteAddress("SERVER_IP=1\n", bad, 22),
                FailsWithMessage(std::string("rewriteAddress: негодный new_ip ") + strings::Quote(bad)));
  }
  // A commented-out address does not count. With no line to change, the rewrite fails instead of
  // returning a text that lacks the new address.
  EXPECT_THAT(rewriteAddress("DOMAIN=a\n#SERVER_IP=1\n", "192.0.2.1", 22),
              FailsWithMessage("rewriteAddress: в client.env нет строки SERVER_IP"));
  // The "export " form is not a SERVER_IP line for the rewrite.
  EXPECT_THAT(rewriteAddress("export SERVER_IP=1.2.3.4\n", "192.0.2.1", 22),
              FailsWithMessage("rewriteAddress: в client.env нет строки SERVER_IP"));
}

// ---------------------------------------------------------------- identity

TEST(AssertIdentityPreserved, Table) {
  EnvMap base = {{"DOMAIN", "a.example"}, {"REALITY_PUBLIC_KEY", "pk"}, {"SERVER_IP", "1.1.1.1"}, {"EXTRA", "1"}};
  const std::string identity =
      "замена сервера ОТВЕРГНУТА: поле DOMAIN изменилось — это переиздание ключей/домена, а не перенос (подписка "
      "телефона была бы перевыпущена)";
  struct Case {
    const char* name;
    EnvMap after;
    std::string message;  // empty: passes
  };
  // SERVER_IP and SERVER_SSH_PORT may change, appear or vanish freely. When both DOMAIN and
  // REALITY_PUBLIC_KEY differ, the message names DOMAIN alone. Other names are listed by the
  // second message. A name absent on one side equals an empty value on the other, so NEW=""
  // passes, while DEVICE_UUIDS="x" against no entry is a changed identity.
  std::vector<Case> cases = {
      {"same", base, ""},
      {"only the address",
       {{"DOMAIN", "a.example"}, {"REALITY_PUBLIC_KEY", "pk"}, {"SERVER_IP", "2.2.2.2"}, {"SERVER_SSH_PORT", "22"},
        {"EXTRA", "1"}},
       ""},
      {"domain and public key", {{"DOMAIN", "b"}, {"REALITY_PUBLIC_KEY", "other"}, {"EXTRA", "1"}}, identity},
      {"a non-identity name",
       {{"DOMAIN", "a.example"}, {"REALITY_PUBLIC_KEY", "pk"}, {"SERVER_IP", "1.1.1.1"}, {"EXTRA", "2"}},
       "замена сервера ОТВЕРГНУТА: client.env на новом сервере отличается от исходного полями: EXTRA"},
      {"a name missing counts as empty",
       {{"DOMAIN", "a.example"}, {"REALITY_PUBLIC_KEY", "pk"}, {"EXTRA", "1"}, {"NEW", ""}}, ""},
      {"a device list",
       {{"DOMAIN", "a.example"}, {"REALITY_PUBLIC_KEY", "pk"}, {"EXTRA", "1"}, {"DEVICE_UUIDS", "x"}},
       "замена сервера ОТВЕРГНУТА: поле DEVICE_UUIDS изменилось — это переиздание ключей/домена, а не перенос "
       "(подписка телефона была бы перевыпущена)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      EXPECT_THAT(assertIdentityPreserved(base, c.after), IsOk());
    } else {
      EXPECT_THAT(assertIdentityPreserved(base, c.after), FailsWithMessage(c.message));
    }
  }
  // Names outside the identity are all listed, not just the first; their order is left open.
  auto two = assertIdentityPreserved({{"A", "1"}, {"B", "1"}}, {{"A", "2"}, {"B", "2"}});
  ASSERT_FALSE(two.has_value());
  EXPECT_THAT(two.error().message(), ::testing::AnyOf(::testing::EndsWith("полями: A, B"),
                                                      ::testing::EndsWith("полями: B, A")));
}

// Short secrets are left alone, since cutting them would tear up ordinary words in a message. The
// three letters of "abc" stay even when they are the whole text, and the seven of "hunter2" are
// cut at both places.
TEST(ScrubSecret, CutsEveryOccurrenceOfLongSecretsOnly) {
  EXPECT_EQ(scrubSecret("pw=hunter2 again hunter2", "hunter2"), "pw=[вырезано] again [вырезано]");
  EXPECT_EQ(scrubSecret("abc", "abc"), "abc");
}

}  // namespace
}  // namespace brelt::serverswap
