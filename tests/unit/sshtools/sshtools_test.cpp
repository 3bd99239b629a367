#include "sshtools/sshtools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/sshd_harness.h"
#include "support/support.h"

namespace brelt::sshtools {
namespace {

using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Pair;

TEST(ShellQuote, WrapsInSingleQuotesAndEscapesQuotes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$(rm -rf /); `x` \"q\" \\ *", "'$(rm -rf /); `x` \"q\" \\ *'"},
      {"line\nbreak", "'line\nbreak'"},
      {"/var/lib/vpn-brelt/exceptions/Иван", "'/var/lib/vpn-brelt/exceptions/Иван'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

TEST(KeyOnlyOpts, FixedOrderAndDefaultTimeout) {
  auto want = [](std::string timeout) {
    return std::vector<std::string>{"-o", "BatchMode=yes", "-o", "PasswordAuthentication=no",
                                    "-o", "KbdInteractiveAuthentication=no", "-o", "PubkeyAuthentication=yes",
                                    "-o", "IdentitiesOnly=yes", "-o", "ConnectTimeout=" + timeout,
                                    "-i", "/keys/id"};
  };
  EXPECT_EQ(KeyOnlyOpts("/keys/id", 7), want("7"));
  EXPECT_EQ(KeyOnlyOpts("/keys/id", 0), want("10"));
  EXPECT_EQ(KeyOnlyOpts("/keys/id", -3), want("10"));
}

TEST(Specs, ArgumentListsOfTheThreeTools) {
  auto ssh = SSHSpec({"-o", "X=1"}, 2222, "root", "h.example", "cat 'f'");
  EXPECT_EQ(ssh.program, "ssh");
  EXPECT_THAT(ssh.args, ElementsAre("-o", "X=1", "-p", "2222", "root@h.example", "cat 'f'"));

  auto scp = SCPSpec({"-o", "X=1"}, 2222, {"/tmp/a", "/tmp/b"}, "root", "h.example", "/srv/dir/");
  EXPECT_EQ(scp.program, "scp");
  EXPECT_THAT(scp.args, ElementsAre("-o", "X=1", "-P", "2222", "/tmp/a", "/tmp/b", "root@h.example:/srv/dir/"));

  auto scan = KeyscanSpec("h.example", 22);
  EXPECT_EQ(scan.program, "ssh-keyscan");
  EXPECT_THAT(scan.args, ElementsAre("-t", "ed25519", "-p", "22", "-T", "10", "h.example"));
  EXPECT_TRUE(scan.extraEnv.empty());
}

TEST(UsePasswordLogin, AskpassEnvironmentAndEmptyInput) {
  auto spec = SSHSpec({}, 22, "root", "h", "true");
  spec.stdinData = "leftover";
  UsePasswordLogin(spec, "/opt/askpass");
  EXPECT_THAT(spec.extraEnv, ElementsAre(Pair("SSH_ASKPASS", "/opt/askpass"), Pair("SSH_ASKPASS_REQUIRE", "force"),
                                         Pair("DISPLAY", "none"), Pair("SSH_AUTH_SOCK", "")));
  ASSERT_TRUE(spec.stdinData.has_value());
  EXPECT_EQ(*spec.stdinData, "");
}

TEST(CheckDestination, RefusesWhatCouldBeReadAsAnOption) {
  EXPECT_THAT(CheckDestination("root", "203.0.113.5"), IsOk());
  EXPECT_THAT(CheckDestination("", "srv.example.com"), IsOk());
  EXPECT_THAT(CheckDestination("root", "-oProxyCommand=touch /tmp/x"),
              FailsWithMessage("недопустимое имя сервера \"-oProxyCommand=touch /tmp/x\""));
  EXPECT_THAT(CheckDestination("-l", "h"), FailsWithMessage("недопустимое имя пользователя \"-l\""));
  EXPECT_THAT(CheckDestination("root", "a b"), FailsWithMessage("недопустимое имя сервера \"a b\""));
}

TEST(FailureOf, TrimmedStandardErrorElseExitText) {
  EXPECT_EQ(FailureOf({.exitCode = 255, .out = "x", .err = "  Permission denied (publickey).\r\n"}).message(),
            "Permission denied (publickey).");
  EXPECT_EQ(FailureOf({.exitCode = 3, .out = "", .err = " \n\t"}).message(), "код выхода 3");
}

TEST(Run, StartFailureKeepsTheProcessError) {
  platform::ProcessSpec spec;
  spec.program = "brelt-no-such-tool-here";
  auto r = sshtools::Run(Context::Background(), spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("запуск brelt-no-such-tool-here"));
}

TEST(Run, CancelledContextKeepsItsIdentity) {
  CancelSource cancel;
  cancel.cancel();
  auto r = sshtools::Run(cancel.context(), KeyscanSpec("127.0.0.1", 1));
  EXPECT_THAT(r, FailsWith(ErrCanceled));
}

// Against a real OpenSSH server: every byte of a quoted value arrives at the
// remote shell as data, and failures carry ssh's own words.
class SSHToolsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELT_SKIP_WITHOUT_SSHD();
    server_ = std::make_unique<testing::SSHServer>();
    ASSERT_TRUE(server_->running());
  }
  std::vector<std::string> opts() const {
    auto o = KeyOnlyOpts(server_->clientKey().string(), 5);
    o.insert(o.end(), {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"});
    return o;
  }
  std::unique_ptr<testing::SSHServer> server_;
};

TEST_F(SSHToolsServer, QuotedValuesSurviveTheRemoteShell) {
  for (std::string_view v : {"it's a 'test'", "$(id) `id` ; | & > < *", "two  spaces\ttab", "\"dq\" \\ back",
                             "Иван's папка"}) {
    auto r = sshtools::Run(Context::Background(), SSHSpec(opts(), server_->port(), server_->user(), server_->host(),
                                                "printf '%s' " + ShellQuote(v)));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->out, v);
  }
}

TEST_F(SSHToolsServer, RemoteExitStatusPassesThrough) {
  auto spec = SSHSpec(opts(), server_->port(), server_->user(), server_->host(), "test -f /nonexistent-brelt");
  auto raw = platform::Run(Context::Background(), spec);
  ASSERT_THAT(raw, IsOk());
  EXPECT_EQ(raw->exitCode, 1);
  EXPECT_THAT(sshtools::Run(Context::Background(), spec), FailsWithMessage("код выхода 1"));
}

TEST_F(SSHToolsServer, FailureCarriesTrimmedStandardError) {
  auto r = sshtools::Run(Context::Background(), SSHSpec(opts(), server_->port(), server_->user(), server_->host(),
                                              "echo '  boom  ' >&2; exit 4"));
  EXPECT_THAT(r, FailsWithMessage("boom"));
}

TEST_F(SSHToolsServer, ScpCopiesFilesIntoAFolder) {
  testing::TempDir local;
  testing::WriteFile(local / "a.txt", "alpha");
  testing::WriteFile(local / "b.txt", "beta");
  auto remote = server_->dir() / "upload dir";
  ASSERT_EQ(server_->Exec("mkdir -p " + ShellQuote(remote.string())).exitCode, 0);
  auto r = sshtools::Run(Context::Background(), SCPSpec(opts(), server_->port(), {(local / "a.txt").string(), (local / "b.txt").string()},
                                              server_->user(), server_->host(), remote.string() + "/"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(testing::ReadFile(remote / "a.txt"), "alpha");
  EXPECT_EQ(testing::ReadFile(remote / "b.txt"), "beta");
}

}  // namespace
}  // namespace brelt::sshtools
