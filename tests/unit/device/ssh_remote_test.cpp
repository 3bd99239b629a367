#include "device/ssh_remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "integration/sshd_harness.h"
#include "base/strings.h"
#include "platform/paths.h"
#include "support/support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace brelt::device {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::FailsWithSubstr;
using ::brelt::testing::IsOk;
using ::brelt::testing::ReadFile;
using ::brelt::testing::ScopedEnv;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

SSHRemote remoteAs(std::string user, std::string knownHosts = "") {
  return SSHRemote(SSHConfig{.Host = "203.0.113.9", .User = std::move(user), .KeyPath = "/k/id", .Port = 2222,
                             .KnownHostsPath = std::move(knownHosts), .ConnectTimeout = 0});
}

TEST(NewSSHRemote, RefusalsInOrder) {
  struct Case {
    std::string host, user, key;
    int port;
    std::string message;
  } cases[] = {
      {"", "root", "/k", 22, "device/ssh: не заданы сервер и пользователь"},
      {"h", "", "", 0, "device/ssh: не заданы сервер и пользователь"},
      {"h", "root", "", 0, "device/ssh: порт вне 1..65535"},
      {"h", "root", "/k", 65536, "device/ssh: порт вне 1..65535"},
      {"h", "root", "", 22, "device/ssh: нет SSH-ключа (только по ключу)"},
      {"-oProxyCommand=x", "root", "/k", 22, "device/ssh: адрес/пользователь не могут начинаться с «-»"},
      {"h", "-l", "/k", 22, "device/ssh: адрес/пользователь не могут начинаться с «-»"},
      {"h", "ro ot", "/k", 22, "device/ssh: недопустимое имя пользователя \"ro ot\""},
      {"h\n", "root", "/k", 22, "device/ssh: недопустимое имя сервера \"h\\n\""},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(NewSSHRemote(c.host, c.user, c.key, c.port, "", 0), FailsWithMessage(c.message)) << c.host << c.user;
  }
  auto ok = NewSSHRemote("h", "op", "/k", 1, "/p", 5);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ((*ok)->config().Port, 1);
  EXPECT_EQ((*ok)->config().ConnectTimeout, 5);
}

TEST(SSHRemote, RootRunsBareOthersThroughSudoWithoutPassword) {
  EXPECT_EQ(remoteAs("root").privilege(), "");
  EXPECT_EQ(remoteAs("admin").privilege(), "sudo -n ");
  EXPECT_EQ(remoteAs("Root").privilege(), "sudo -n ");
  EXPECT_EQ(remoteAs("root").execLine({"/opt/box/drumla", "--root", "/r", "it's", "$(id)"}).value(),
            "'/opt/box/drumla' '--root' '/r' 'it'\\''s' '$(id)'");
  EXPECT_EQ(remoteAs("admin").execLine({"a b"}).value(), "sudo -n 'a b'");
  EXPECT_THAT(remoteAs("root").execLine({}), FailsWithMessage("device/ssh: пустая команда"));
  EXPECT_EQ(remoteAs("admin").existsLine("/x/y z"), "sudo -n test -f '/x/y z'");
  EXPECT_EQ(remoteAs("root").readLine("-n"), "cat -- '-n'");
  EXPECT_EQ(remoteAs("admin").installLine("/tmp/.brelt-dev-0a", "/v/client.env", "0a"),
            "sudo -n install -m 600 '/tmp/.brelt-dev-0a' '/v/client.env.new-0a' && sudo -n mv -f "
            "'/v/client.env.new-0a' '/v/client.env'; rc=$?; rm -f '/tmp/.brelt-dev-0a'; exit $rc");
  EXPECT_EQ(remoteAs("root").installLine("/tmp/t", "/v/f", "h"),
            "install -m 600 '/tmp/t' '/v/f.new-h' && mv -f '/v/f.new-h' '/v/f'; rc=$?; rm -f '/tmp/t'; exit $rc");
  EXPECT_THAT(remoteAs("admin").Exec(Context::Background(), {}).Err, FailsWithMessage("device/ssh: пустая команда"));
}

TEST(SSHRemote, OptionsAreKeyOnlyThenThePin) {
  TempDir tmp;
  std::vector<std::string> keyOnly = {"-o", "BatchMode=yes", "-o", "PasswordAuthentication=no",
                                      "-o", "KbdInteractiveAuthentication=no", "-o", "PubkeyAuthentication=yes",
                                      "-o", "IdentitiesOnly=yes", "-o", "ConnectTimeout=10", "-i", "/k/id"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = keyOnly;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(remoteAs("root").options(), with({"-o", "StrictHostKeyChecking=accept-new"}));
  std::string pin = platform::PathToUtf8(tmp / "known_hosts");
  EXPECT_EQ(remoteAs("root", pin).options(),
            with({"-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + pin}));
  WriteFile(tmp / "known_hosts", "[203.0.113.9]:2222 ssh-ed25519 AAAA\n");
  EXPECT_EQ(remoteAs("root", pin).options(), with({"-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + pin}));
}

#ifndef _WIN32
int modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}
#endif

// Names in a folder that begin with `prefix`.
std::vector<std::string> entries(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// The entries of `entries(dir, prefix)` missing from `before` that stay. The
// remote side's /tmp is the machine's own, where a device addition of
// another test (one cut short on purpose) may leave a file of its own for a
// while; a new entry counts only when it is still there a minute on.
std::vector<std::string> lastingNewEntries(const fs::path& dir, std::string_view prefix,
                                           const std::vector<std::string>& before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    std::vector<std::string> extra;
    for (std::string& name : entries(dir, prefix)) {
      if (std::find(before.begin(), before.end(), name) == before.end()) extra.push_back(std::move(name));
    }
    if (extra.empty() || std::chrono::steady_clock::now() >= deadline) return extra;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

class SSHRemoteLive : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELT_SKIP_WITHOUT_SSHD();
    server = std::make_unique<::brelt::testing::SSHServer>();
    ASSERT_TRUE(server->running());
    pin = server->dir() / "pin" / "known_hosts";
    fs::create_directories(pin.parent_path());
    auto r = NewSSHRemote(server->host(), server->user(), server->clientKey().string(), server->port(), pin.string(), 0);
    ASSERT_THAT(r, IsOk());
    remote = *r;
  }
  Context ctx() const { return Context::Background().withTimeout(std::chrono::seconds(60)); }

  std::unique_ptr<::brelt::testing::SSHServer> server;
  fs::path pin;
  std::shared_ptr<SSHRemote> remote;
};

TEST_F(SSHRemoteLive, ExecQuotesEveryArgumentAndKeepsOutputOnFailure) {
  ExecOutput ok = remote->Exec(ctx(), {"printf", "%s|", "a b", "it's", "$HOME", "*", "x;y"});
  ASSERT_THAT(ok.Err, IsOk());
  // ssh's own notice of the first key it recorded shares the output.
  EXPECT_THAT(ok.Output, ::testing::EndsWith("\na b|it's|$HOME|*|x;y|"));
  // That first connection recorded the server's key in the pin file (the
  // system's ssh_config may hash the host name).
  std::string key = std::string(strings::Fields(server->knownHostsLine())[2]);
  EXPECT_THAT(ReadFile(pin), HasSubstr(key));
  ok = remote->Exec(ctx(), {"printf", "%s|", "a b", "it's", "$HOME", "*", "x;y"});
  EXPECT_EQ(ok.Output, "a b|it's|$HOME|*|x;y|");

  ExecOutput bad = remote->Exec(ctx(), {"sh", "-c", "echo на выходе; echo в ошибках >&2; exit 3"});
  EXPECT_THAT(bad.Err, FailsWithMessage("код выхода 3"));
  EXPECT_THAT(bad.Output, HasSubstr("на выходе\n"));
  EXPECT_THAT(bad.Output, HasSubstr("в ошибках\n"));
}

TEST_F(SSHRemoteLive, ExistsReadAndTheirFailures) {
  WriteFile(server->dir() / "data" / "file.txt", std::string("строка\n\x01\xff", 15));
  fs::create_directories(server->dir() / "data" / "folder");
  std::string file = (server->dir() / "data" / "file.txt").string();
  EXPECT_EQ(remote->Exists(ctx(), file).value_or(false), true);
  EXPECT_EQ(remote->Exists(ctx(), file + "-missing").value_or(true), false);
  EXPECT_EQ(remote->Exists(ctx(), (server->dir() / "data" / "folder").string()).value_or(true), false);
  EXPECT_EQ(remote->Read(ctx(), file).value_or(""), std::string("строка\n\x01\xff", 15));
  EXPECT_THAT(remote->Read(ctx(), file + "-missing"),
              FailsWithMessage("device/ssh: cat: " + file + "-missing: No such file or directory"));

  server->Stop();
  EXPECT_THAT(remote->Exists(ctx(), file), FailsWithSubstr("device/ssh: ssh: connect to host 127.0.0.1 port"));
  EXPECT_THAT(remote->Read(ctx(), file), FailsWithSubstr("Connection refused"));
}

TEST_F(SSHRemoteLive, WriteReplacesWholeWithMode600AndLeavesNothingBehind) {
  fs::path target = server->dir() / "vpn" / "client.env";
  WriteFile(target, "old\n");
  fs::permissions(target, fs::perms(0644));
  // The local copies go to a folder of this test's own.
  TempDir localTmp;
  ScopedEnv tmpdir("TMPDIR", localTmp.path().string());
  auto remoteTmpBefore = entries("/tmp", ".brelt-dev-");
  auto localTmpBefore = entries(platform::TempDir(), "brelt-dev-");

  std::string data = "UUID='x'\nDEVICE_UUIDS=a,b\n" + std::string(100000, 'z');
  ASSERT_THAT(remote->Write(ctx(), target.string(), data), IsOk());
  EXPECT_EQ(ReadFile(target), data);
#ifndef _WIN32
  EXPECT_EQ(modeOf(target), 0600);
#endif
  EXPECT_THAT(entries(target.parent_path(), "client.env"), ElementsAre("client.env"));
  EXPECT_THAT(lastingNewEntries("/tmp", ".brelt-dev-", remoteTmpBefore), IsEmpty());
  EXPECT_EQ(entries(platform::TempDir(), "brelt-dev-"), localTmpBefore);

  // A folder that does not exist: the install fails, the copy is removed.
  std::string missing = (server->dir() / "nowhere" / "client.env").string();
  EXPECT_THAT(remote->Write(ctx(), missing, "x"), FailsWithSubstr("device/ssh: запись файла: install: "));
  EXPECT_THAT(lastingNewEntries("/tmp", ".brelt-dev-", remoteTmpBefore), IsEmpty());
  EXPECT_EQ(entries(platform::TempDir(), "brelt-dev-"), localTmpBefore);

  server->Stop();
  EXPECT_THAT(remote->Write(ctx(), target.string(), "y"), FailsWithSubstr("device/ssh: scp: "));
  EXPECT_EQ(ReadFile(target), data);
}

TEST_F(SSHRemoteLive, APinnedKeyIsInsistedOn) {
  ASSERT_THAT(remote->Exec(ctx(), {"true"}).Err, IsOk());
  ASSERT_TRUE(server->RestartWithNewHostKey());
  EXPECT_THAT(remote->Exec(ctx(), {"true"}).Err, FailsWithMessage("код выхода 255"));
  EXPECT_THAT(remote->Exists(ctx(), "/etc/hostname"), FailsWithSubstr("Host key verification failed"));
}

}  // namespace
}  // namespace brelt::device
