// The password log-in's local side: the private folder, the password file
// that exists only while a tool runs, the askpass program that ssh runs (a
// shell script here, a batch file on Windows, run the way ssh runs it), that
// the folder is gone after every move, successful or not, and that the
// folders of moves cut short by a kill go at the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/tar.h"
#include "oslayer/os.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "serverswap/ssh.h"
#include "support/support.h"

namespace brelt::serverswap {
namespace {

namespace fs = std::filesystem;
using namespace ::brelt::testing;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class SSHLocalTest : public ::testing::Test {
 protected:
  // Every temporary folder of this test lands in tmp_.
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", platform::PathToUtf8(tmp_.path())};
  ScopedEnv tmp_win_{"TMP", platform::PathToUtf8(tmp_.path())};
  ScopedEnv temp_win_{"TEMP", platform::PathToUtf8(tmp_.path())};

  // The move's own temporary folders and files still present.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      std::string name = platform::PathToUtf8(e.path().filename());
      if (name.starts_with("vpn-brelt-swap")) names.push_back(name);
    }
    return names;
  }
};

TEST_F(SSHLocalTest, EmptyPasswordIsRefusedWithoutAFolder) {
  EXPECT_THAT(sshDialer().Dial(Context::Background(), "127.0.0.1", 22, ""), FailsWithMessage("ssh: пустой пароль"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SSHLocalTest, TheSessionsEndpointAndFolder) {
  auto runner = sshRunner::Open("203.0.113.7", 2222, "pw");
  ASSERT_THAT(runner, IsOk());
  const sshtools::Endpoint& ep = (*runner)->server();
  fs::path dir = (*runner)->dir();
  EXPECT_EQ(dir.parent_path(), tmp_.path());
  EXPECT_TRUE(platform::PathToUtf8(dir.filename()).starts_with("vpn-brelt-swap-ssh-"));
  EXPECT_EQ(ep.Host, "203.0.113.7");
  EXPECT_EQ(ep.Port, 2222);
  EXPECT_EQ(ep.User, "root");
  EXPECT_EQ(ep.ConnectTimeout, 20);
  EXPECT_EQ(ep.KnownHostsPath, dir / "known_hosts");
  EXPECT_EQ(ep.Askpass, dir / std::string(askpassName()));
  EXPECT_THAT(ep.Validate(), IsOk());
  EXPECT_THAT(ep.Options(), ::testing::IsSupersetOf(std::vector<std::string>{
                                "PreferredAuthentications=password", "PubkeyAuthentication=no",
                                "NumberOfPasswordPrompts=1", "ConnectTimeout=20", "HashKnownHosts=no"}));
  // No password on disk before a tool runs.
  EXPECT_FALSE(fs::exists(dir / "pass"));
}

TEST_F(SSHLocalTest, AskpassPrintsThePasswordUnchangedOnlyWhileAToolRuns) {
  // Blanks, quotes, a percent sign and Cyrillic: none of it may be read as syntax.
  const std::string password = "p a'ss\"%PATH%$(id)пароль";
  auto runner = sshRunner::Open("127.0.0.1", 2222, password);
  ASSERT_THAT(runner, IsOk());
  sshRunner& ssh = **runner;
  fs::path dir = ssh.dir();
  {
    auto pass = ssh.providePassword();
    ASSERT_THAT(pass, IsOk());
    EXPECT_EQ(ReadFile(dir / "pass"), password);
#ifndef _WIN32
    using std::filesystem::perms;
    EXPECT_EQ(fs::status(dir).permissions() & perms::all, perms::owner_all);
    EXPECT_EQ(fs::status(dir / "pass").permissions() & perms::all, perms::owner_read | perms::owner_write);
    EXPECT_EQ(fs::status(ssh.server().Askpass).permissions() & perms::all, perms::owner_all);
#endif
    // ssh runs the program with the prompt as its one argument.
    platform::ProcessSpec spec;
    spec.program = platform::PathToUtf8(ssh.server().Askpass);
    spec.args = {"root@127.0.0.1's password: "};
    auto out = platform::Run(Context::Background(), spec);
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(out->exitCode, 0) << out->err;
    EXPECT_EQ(out->out, password);
  }
  EXPECT_FALSE(fs::exists(dir / "pass"));

  EXPECT_THAT(ssh.HostKey(), FailsWithSubstr("ssh: временный known_hosts не прочитан: "));
  EXPECT_THAT(ssh.Close(), IsOk());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_THAT(ssh.Close(), IsOk());
  EXPECT_THAT(ssh.Run(Context::Background(), "true", sshtools::kRunLimit),
              FailsWithMessage("ssh не удался: сеанс уже закрыт"));
}

#ifndef _WIN32
// ssh itself (a stand-in first on PATH that asks the askpass program the way
// ssh does): the password is there while it runs and gone before and after.
TEST_F(SSHLocalTest, ThePasswordFileExistsOnlyWhileSshRuns) {
  TempDir bin;
  WriteFile(bin / "ssh",
            "#!/bin/sh\n"
            "dir=$(dirname \"$SSH_ASKPASS\")\n"
            "test -f \"$dir/pass\" && echo during >>\"$dir/seen\"\n"
            "\"$SSH_ASKPASS\" 'password: ' >>\"$dir/seen\"\n");
  fs::permissions(bin / "ssh", fs::perms::owner_all);
  ScopedEnv path("PATH", platform::PathToUtf8(bin.path()) + ":" + LookupEnv("PATH").value_or("/usr/bin:/bin"));

  auto runner = sshRunner::Open("127.0.0.1", 2222, "secret-1");
  ASSERT_THAT(runner, IsOk());
  fs::path dir = (*runner)->dir();
  ASSERT_THAT((*runner)->Run(Context::Background(), "true", sshtools::kRunLimit), IsOk());
  EXPECT_FALSE(fs::exists(dir / "pass"));
  ASSERT_THAT((*runner)->Run(Context::Background(), "true", sshtools::kRunLimit), IsOk());
  EXPECT_EQ(ReadFile(dir / "seen"), "during\nsecret-1during\nsecret-1");
  EXPECT_FALSE(fs::exists(dir / "pass"));
}
#endif

// What a move killed in the middle of a tool run leaves (the session folder
// with the password, its lock free), and what an earlier version left (no
// lock file at all): the next start removes both and leaves a running move's
// folder alone.
TEST_F(SSHLocalTest, BuildSwapperRemovesWhatKilledMovesLeft) {
  WriteFile(tmp_ / "vpn-brelt-swap-ssh-k1ll3d" / ".lock", "");
  WriteFile(tmp_ / "vpn-brelt-swap-ssh-k1ll3d" / "pass", "root-password");
  WriteFile(tmp_ / "vpn-brelt-swap-ssh-0ld" / "pass", "root-password");
  WriteFile(tmp_ / "vpn-brelt-swap-up1oad" / ".lock", "");
  WriteFile(tmp_ / "vpn-brelt-swap-up1oad" / "upload", "DOMAIN=x\n");
  auto running = sshRunner::Open("127.0.0.1", 22, "pw");
  ASSERT_THAT(running, IsOk());
  auto pass = (*running)->providePassword();
  ASSERT_THAT(pass, IsOk());

  ASSERT_THAT(buildSwapper({}, std::make_shared<oslayer::NotImpl>("test"), ""), IsOk());
  EXPECT_THAT(leftovers(), ElementsAre(platform::PathToUtf8((*running)->dir().filename())));
  EXPECT_EQ(ReadFile((*running)->dir() / "pass"), "pw");
}

// Nothing listens on port 1 of the loopback: the first ssh fails (under wine
// ssh is not even there), and the move must still leave no folder behind.
TEST_F(SSHLocalTest, FailedMoveLeavesNoAskpassFolder) {
  TempDir work;
  auto bytes = archive::PackTarGz({{"drumla-anna/clients/anna/vpn/client.env", 0600, "DOMAIN=d\nSERVER_IP=1.1.1.1\n"}});
  WriteFile(work / "pack.tar.gz", *bytes);
  struct Desk final : Reopener, ConfWriter {
    Status ApplyLock(const Context&) override { return Ok(); }
    Status Reconnect(const Context&) override { return Ok(); }
    Status SetServer(const Context&, std::string_view, int) override { return Ok(); }
  };
  auto desk = std::make_shared<Desk>();
  auto s = Swapper::New({}, desk, desk, std::make_shared<sshDialer>(), "", "");
  ASSERT_THAT(s, IsOk());
  auto res = (*s)->Replace(Context::Background(), {{"slug", "anna"},
                                                   {"new_ip", "127.0.0.1"},
                                                   {"new_ssh_port", "1"},
                                                   {"root_password", "pw-1234"},
                                                   {"pack_path", platform::PathToUtf8(work / "pack.tar.gz")}});
  EXPECT_THAT(res, FailsWithSubstr("ssh не удался: "));
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

}  // namespace
}  // namespace brelt::serverswap
