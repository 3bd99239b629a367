/*
 * Checks the command lines built for ssh, scp and ssh-keyscan, first as plain data and then by
 * running them. The plain tests compare quoting, options and process specs with exact expected
 * lists, so a change in argument order fails them. The server fixture starts an SSH server and
 * fills an Endpoint from it; its tests pass specs from SSH or SCP to Run or Call, which shows what
 * the remote shell really receives.
 */
#include "sshtools/sshtools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/sshd_harness.h"
#include "sshtools/endpoint.h"
#include "support/support.h"

namespace brelt::sshtools {
namespace {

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
  // Inside single quotes the shell gives no character a meaning but the quote itself, so a quote
  // has to close the string, follow as \' and open it again: it's becomes 'it'\''s'.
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
  // Zero and negative timeouts fall back to 10 seconds.
  EXPECT_EQ(KeyOnlyOpts("/keys/id", 0), want("10"));
  EXPECT_EQ(KeyOnlyOpts("/keys/id", -3), want("10"));
}

TEST(Specs, ArgumentListsOfTheThreeTools) {
  auto ssh = SSHSpec({"-o", "X=1"}, 2222, "root", "h.example", "cat 'f'");
  EXPECT_EQ(ssh.program, "ssh");
  // The remote command stays one argument after the destination; the remote shell splits it, which
  // is why values inside it need quoting.
  EXPECT_THAT(ssh.args, ElementsAre("-o", "X=1", "-p", "2222", "root@h.example", "cat 'f'"));

  auto scp = SCPSpec({"-o", "X=1"}, 2222, {"/tmp/a", "/tmp/b"}, "root", "h.example", "/srv/dir/");
  EXPECT_EQ(scp.program, "scp");
  // scp takes the port as -P, since its -p means preserving times and modes.
  EXPECT_THAT(scp.args, ElementsAre("-o", "X=1", "-P", "2222", "/tmp/a", "/tmp/b", "root@h.example:/srv/dir/"));

  auto scan = KeyscanSpec("h.example", 22);
  EXPECT_EQ(scan.program, "ssh-keyscan");
  EXPECT_THAT(scan.args, ElementsAre("-t", "ed25519", "-p", "22", "-T", "10", "h.example"));
  EXPECT_TRUE(scan.extraEnv.empty());
}

TEST(UsePasswordLogin, AskpassEnvironmentAndEmptyInput) {
  auto spec = SSHSpec({}, 22, "root", "h", "true");
  // A value planted beforehand shows that the call replaces input already set; the result must be
  // present and empty, not absent.
  spec.stdinData = "leftover";
  UsePasswordLogin(spec, "/opt/askpass");
  EXPECT_THAT(spec.extraEnv, ElementsAre(Pair("SSH_ASKPASS", "/opt/askpass"), Pair("SSH_ASKPASS_REQUIRE", "force"),
                                         Pair("DISPLAY", "none"), Pair("SSH_AUTH_SOCK", "")));
  ASSERT_TRUE(spec.stdinData.has_value());
  EXPECT_EQ(*spec.stdinData, "");
}

// Against a real OpenSSH server, run as every remote step runs them (through
// an Endpoint): every byte of a quoted value arrives at the remote shell as
// data, and a remote command's failure carries its own words.
class SSHToolsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELT_SKIP_WITHOUT_SSHD();
    server_ = std::make_unique<testing::SSHServer>();
    ASSERT_TRUE(server_->running());
    ep_ = {.Host = server_->host(), .Port = server_->port(), .User = server_->user(), .KeyPath = server_->clientKey(),
           .KnownHostsPath = local_ / "known_hosts", .ConnectTimeout = 5};
  }
  testing::TempDir local_;
  std::unique_ptr<testing::SSHServer> server_;
  Endpoint ep_;
};

TEST_F(SSHToolsServer, QuotedValuesSurviveTheRemoteShell) {
  for (std::string_view v : {"it's a 'test'", "$(id) `id` ; | & > < *", "two  spaces\ttab", "\"dq\" \\ back",
                             "Иван's папка"}) {
    // printf '%s' adds no newline and leaves backslashes in the value alone, so the output can be
    // compared with v byte for byte.
    auto r = ep_.Run(Context::Background(), ep_.SSH("printf '%s' " + ShellQuote(v)));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->out, v);
  }
}

TEST_F(SSHToolsServer, RemoteExitStatusPassesThrough) {
  platform::ProcessSpec spec = ep_.SSH("test -f /nonexistent-brelt");
  // Call reports a non-zero status as a result, while Run turns the same status into an error.
  // test prints nothing here, so the message falls back to the exit code.
  auto raw = ep_.Call(Context::Background(), spec);
  ASSERT_THAT(raw, IsOk());
  EXPECT_EQ(raw->exitCode, 1);
  EXPECT_THAT(ep_.Run(Context::Background(), spec), FailsWithMessage("код выхода 1"));
}

TEST_F(SSHToolsServer, FailureCarriesTrimmedStandardError) {
  auto r = ep_.Run(Context::Background(), ep_.SSH("echo '  boom  ' >&2; exit 4"));
  EXPECT_THAT(r, FailsWithMessage("boom"));
}

TEST_F(SSHToolsServer, ScpCopiesFilesIntoAFolder) {
  testing::WriteFile(local_ / "a.txt", "alpha");
  testing::WriteFile(local_ / "b.txt", "beta");
  auto remote = server_->dir() / "upload-dir";
  // scp with several sources needs an existing folder as its destination.
  ASSERT_EQ(server_->Exec("mkdir -p " + ShellQuote(remote.string())).exitCode, 0);
  auto scp = ep_.SCP({(local_ / "a.txt").string(), (local_ / "b.txt").string()}, remote.string() + "/");
  ASSERT_THAT(scp, IsOk());
  ASSERT_THAT(ep_.Run(Context::Background(), *scp), IsOk());
  EXPECT_EQ(testing::ReadFile(remote / "a.txt"), "alpha");
  EXPECT_EQ(testing::ReadFile(remote / "b.txt"), "beta");
}

}  // namespace
}  // namespace brelt::sshtools
