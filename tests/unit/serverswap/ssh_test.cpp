// The password log-in's local side: the private folder, the password file,
// the askpass program that ssh runs (a shell script here, a batch file on
// Windows, run the way ssh runs it), and that the folder is gone after every
// move, successful or not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/tar.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "serverswap/ssh.h"
#include "support/support.h"

namespace brelt::serverswap {
namespace {

using namespace ::brelt::testing;
using ::testing::ElementsAre;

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
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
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

TEST_F(SSHLocalTest, AskpassPrintsThePasswordUnchanged) {
  // Blanks, quotes, a percent sign and Cyrillic: none of it may be read as syntax.
  const std::string password = "p a'ss\"%PATH%$(id)пароль";
  auto runner = sshDialer().Dial(Context::Background(), "127.0.0.1", 2222, password);
  ASSERT_THAT(runner, IsOk());
  auto* ssh = dynamic_cast<sshRunner*>(runner->get());
  ASSERT_NE(ssh, nullptr);
  std::filesystem::path dir = ssh->dir;
  EXPECT_EQ(dir.parent_path(), tmp_.path());
  EXPECT_TRUE(platform::PathToUtf8(dir.filename()).starts_with("vpn-brelt-swap-ssh-"));
  EXPECT_EQ(ReadFile(dir / "pass"), password);
  EXPECT_EQ(ssh->askPath.filename(), std::filesystem::path(std::string(askpassName())));
  EXPECT_EQ(ssh->knownHosts, dir / "known_hosts");
#ifndef _WIN32
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(dir).permissions() & perms::all, perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir / "pass").permissions() & perms::all, perms::owner_read | perms::owner_write);
  EXPECT_EQ(std::filesystem::status(ssh->askPath).permissions() & perms::all, perms::owner_all);
#endif

  // ssh runs the program with the prompt as its one argument.
  platform::ProcessSpec spec;
  spec.program = platform::PathToUtf8(ssh->askPath);
  spec.args = {"root@127.0.0.1's password: "};
  auto out = platform::Run(Context::Background(), spec);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->exitCode, 0) << out->err;
  EXPECT_EQ(out->out, password);

  EXPECT_THAT(ssh->HostKey(), FailsWithSubstr("ssh: временный known_hosts не прочитан: "));
  EXPECT_THAT(ssh->Close(), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_THAT(ssh->Close(), IsOk());
}

TEST_F(SSHLocalTest, OptionsOfEveryCall) {
  sshRunner r;
  r.knownHosts = "/t/known_hosts";
  EXPECT_THAT(r.options(),
              ElementsAre("-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", "-o",
                          "KbdInteractiveAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-o",
                          "ConnectTimeout=20", "-o", "StrictHostKeyChecking=accept-new", "-o",
                          "UserKnownHostsFile=" + platform::PathToUtf8(r.knownHosts), "-o", "HashKnownHosts=no"));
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
