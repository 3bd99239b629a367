// A whole move to a real new server: OpenSSH's sshd on 127.0.0.1 admitting
// root with a password (set in a private copy of /etc/shadow, visible only
// inside sshd's own mount namespace), a real gzip tar pack and a stand-in
// toolkit that installs and probes. Host-only, and only as root (sshd checks
// passwords against the shadow file only then).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "knownhosts/knownhosts.h"
#include "logs/recorder.h"
#include "platform/paths.h"
#include "serverswap/ssh.h"
#include "sshtools/endpoint.h"
#include "sshd_harness.h"
#include "swap_pack.h"
#include "support/support.h"

namespace brelt::serverswap {
namespace {

using namespace ::brelt::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A quote, a blank and Cyrillic: the password must reach sshd byte for byte.
constexpr char kPassword[] = "Брельт e2e 'pw' 42";

// Takes the place of the desktop side and records the calls in order, always succeeding. An empty
// list after a move proves that neither the lock nor the tunnel was touched.
class Desk final : public Reopener {
 public:
  Status ApplyLock(const Context&) override {
    calls.push_back("замок");
    return Ok();
  }
  Status Reconnect(const Context&) override {
    calls.push_back("туннель");
    return Ok();
  }
  std::vector<std::string> calls;
};

class MoveToRealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty string is the reason the server cannot run here. Skipping in SetUp also skips
    // the test body, so srv_ is not used while null.
    if (std::string why = RootPasswordServerUnavailable(); !why.empty()) GTEST_SKIP() << why;
    srv_ = std::make_unique<SSHServer>(RootPasswordOptions(work_ / "shadow", kPassword));
    ASSERT_TRUE(srv_->running());

    WriteFile(work_ / "vpn.conf", "# vpn\nSERVER_IP=198.51.100.1\nSERVER_SSH_PORT=22\nUUID=11111111-2222\n");
    auto rec = logs::NewRecorder(work_ / "journal", {});
    ASSERT_THAT(rec, IsOk());
    rec_ = *rec;
  }

  void writePack(const std::map<std::string, std::string>& switches = {}) {
    auto bytes = SwapPack(switches);
    ASSERT_THAT(bytes, IsOk());
    WriteFile(work_ / "pack.tar.gz", *bytes);
  }

  // Runs a full Replace with the real config writer and ssh dialer; only the desktop is replaced,
  // by Desk. The two-minute limit makes a hung connection end as a failure. An error from building
  // the Swapper is returned the same way as one from the move.
  Result<std::string> move(std::string_view password) {
    auto s = Swapper::New(rec_, desk_, std::make_shared<fileConfWriter>(work_ / "vpn.conf"),
                          std::make_shared<sshDialer>(), platform::PathToUtf8(work_ / "stage"), work_ / "cfg" / "known_hosts");
    if (!s.has_value()) return Fail(s.error());
    return (*s)->Replace(Context::Background().withTimeout(std::chrono::minutes(2)),
                         {{"slug", "anna"},
                          {"new_ip", "127.0.0.1"},
                          {"new_ssh_port", std::to_string(srv_->port())},
                          {"root_password", std::string(password)},
                          {"pack_path", platform::PathToUtf8(work_ / "pack.tar.gz")}});
  }

  // Joins every file under the journal folder, so a check that the password is absent does not
  // depend on which file an entry went to.
  std::string journal() const {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(work_ / "journal")) {
      if (e.is_regular_file()) all += ReadFile(e.path());
    }
    return all;
  }

  // The move's temporary folders and files still present.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      std::string name = platform::PathToUtf8(e.path().filename());
      if (name.starts_with("vpn-brelt-swap")) names.push_back(name);
    }
    return names;
  }

  TempDir tmp_;
  // Members are built in order of declaration, so tmp_ already exists when TMPDIR is pointed at
  // it. That keeps leftovers() from seeing folders of other runs.
  ScopedEnv tmpdir_{"TMPDIR", platform::PathToUtf8(tmp_.path())};
  TempDir work_;
  // Declared after work_ and therefore destroyed before it: the server goes away before the folder
  // that holds its shadow file.
  std::unique_ptr<SSHServer> srv_;
  logs::Recorder rec_;
  std::shared_ptr<Desk> desk_ = std::make_shared<Desk>();
};

TEST_F(MoveToRealServer, InstallsSwitchesTheDesktopAndPins) {
  writePack();
  auto res = move(kPassword);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(*res, "сервер клиента anna перенесён на 127.0.0.1 (домен anna.example, ключи те же); замок переоткрыт "
                  "на новый адрес");
  // The toolkit was unpacked and installed in the stage folder on the server.
  EXPECT_EQ(ReadFile(work_ / "stage" / "drumla-anna" / "installed"), "anna\n");
  // The server runs on this machine, so its files can be read directly. Only the two address lines
  // differ from the pack; the domain and keys stay, as the identity check demands.
  EXPECT_EQ(ReadFile(work_ / "stage" / "drumla-anna" / "clients" / "anna" / "vpn" / "client.env"),
            fmt::format("# client settings\nDOMAIN=anna.example\nUUID=11111111-2222\nREALITY_PUBLIC_KEY=pubkey\n"
                        "SERVER_IP=127.0.0.1\nSERVER_SSH_PORT={}\nDEVICE_UUIDS=a,b\n",
                        srv_->port()));
  EXPECT_EQ(ReadFile(work_ / "vpn.conf"),
            fmt::format("# vpn\nSERVER_IP=127.0.0.1\nSERVER_SSH_PORT={}\nUUID=11111111-2222\n", srv_->port()));
  // Checks the order as well as the calls: the lock first, then the tunnel, each exactly once.
  EXPECT_THAT(desk_->calls, ElementsAre("замок", "туннель"));

  std::string pin = ReadFile(work_ / "cfg" / "known_hosts");
  EXPECT_TRUE(knownhosts::HasHostKey(pin, "127.0.0.1", srv_->port())) << pin;
  const std::string line = srv_->knownHostsLine();
  // The line has three fields: host, key type and key. Only the last two are compared with the
  // pin, since HasHostKey has already checked the host and port.
  auto want = strings::Fields(line);
  ASSERT_EQ(want.size(), 3u);
  EXPECT_THAT(pin, HasSubstr(std::string(want[1]) + " " + std::string(want[2])));

  std::string j = journal();
  EXPECT_THAT(j, HasSubstr("замена сервера: начало"));
  EXPECT_THAT(j, HasSubstr("замена сервера: завершена"));
  EXPECT_THAT(j, HasSubstr("host-ключ нового сервера зафиксирован"));
  EXPECT_THAT(j, Not(HasSubstr(kPassword)));
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(MoveToRealServer, ToolkitEchoingThePasswordLeavesNoTrace) {
  // The toolkit explains itself on standard output; the reply quotes it.
  writePack({{"fail-install", std::string("install: root password was ") + kPassword + "\n"}});
  auto res = move(kPassword);
  // The exact message below shows that only the password is cut and the toolkit's own explanation
  // survives.
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(),
            "drumla server install на новом сервере: ssh не удался: install: root password was [вырезано]");
  std::string j = journal();
  EXPECT_THAT(j, HasSubstr("замена сервера: не удалась"));
  EXPECT_THAT(j, Not(HasSubstr(kPassword)));
  // A failed install must leave the desktop as it was: the old address in vpn.conf, no lock or
  // tunnel call, and no pinned host key.
  EXPECT_EQ(ReadFile(work_ / "vpn.conf").find("127.0.0.1"), std::string::npos);
  EXPECT_TRUE(desk_->calls.empty());
  EXPECT_FALSE(std::filesystem::exists(work_ / "cfg" / "known_hosts"));
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(MoveToRealServer, WrongPasswordFailsAtTheFirstStep) {
  // The pack is a good one, so the password is the only thing that can make this move fail.
  writePack();
  auto res = move("not-the-password");
  EXPECT_THAT(res, FailsWithSubstr(fmt::format(
                       "ssh не удался: сервер 127.0.0.1:{} не принял пароль пользователя root — проверьте пароль",
                       srv_->port())));
  // The kind survives the wrapping, so a caller can tell a refused login from other ssh failures
  // without reading the text.
  EXPECT_THAT(res, FailsWith(sshtools::ErrLoginRefused));
  // A refused password is kept out of the journal too, as it may be a near miss of the real one.
  EXPECT_THAT(journal(), Not(HasSubstr("not-the-password")));
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

}  // namespace
}  // namespace brelt::serverswap
