/*
 * Checks the SSH remote on two levels: first the command lines it builds, with no connection, then
 * real commands and file transfers against an sshd on this machine. Because the server is local,
 * the live tests read its files directly to see what a remote operation did. Several tests stop
 * the server or change its key midway, so the order of their checks matters. Live tests are
 * skipped where no sshd is available.
 */
#include "device/ssh_remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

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
using ::brelt::testing::FailsWith;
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

// Constructs the object directly instead of through NewSSHRemote. The line builders only produce
// text, so neither the host nor the key file has to exist.
SSHRemote remoteAs(std::string user) {
  return SSHRemote({.Host = "203.0.113.9", .Port = 2222, .User = std::move(user), .KeyPath = "/k/id"});
}

// The one validation of the endpoint, under this module's prefix.
TEST(NewSSHRemote, RefusalsCarryTheModulePrefix) {
  EXPECT_THAT(NewSSHRemote({.Host = "", .User = "root", .KeyPath = "/k"}),
              FailsWithMessage("device/ssh: не задан адрес сервера"));
  EXPECT_THAT(NewSSHRemote({.Host = "h", .Port = 65536, .User = "root", .KeyPath = "/k"}),
              FailsWithMessage("device/ssh: порт ssh вне 1..65535: 65536"));
  EXPECT_THAT(NewSSHRemote({.Host = "h", .User = "root"}),
              FailsWithMessage("device/ssh: не задан SSH-ключ (вход только по ключу)"));
  // A host that begins with a dash could be taken by ssh as an option, so it is refused as a bad
  // endpoint.
  auto bad = NewSSHRemote({.Host = "-oProxyCommand=x", .User = "root", .KeyPath = "/k"});
  EXPECT_THAT(bad, FailsWith(sshtools::ErrBadEndpoint));
  auto ok = NewSSHRemote({.Host = "h", .Port = 1, .User = "op", .KeyPath = "/k", .KnownHostsPath = "/p",
                          .ConnectTimeout = 5});
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ((*ok)->server().Port, 1);
  EXPECT_EQ((*ok)->server().ConnectTimeout, 5);
}

TEST(SSHRemote, RootRunsBareOthersThroughSudoWithoutPassword) {
  EXPECT_EQ(remoteAs("root").privilege(), "");
  EXPECT_EQ(remoteAs("admin").privilege(), "sudo -n ");
  // The comparison with root is case-sensitive, so "Root" goes through sudo. The -n flag makes
  // sudo fail instead of waiting for a password.
  EXPECT_EQ(remoteAs("Root").privilege(), "sudo -n ");
  // Each argument is wrapped in single quotes, which keeps $(id) literal. An embedded quote closes
  // the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  EXPECT_EQ(remoteAs("root").execLine({"/opt/box/drumla", "--root", "/r", "it's", "$(id)"}).value(),
            "'/opt/box/drumla' '--root' '/r' 'it'\\''s' '$(id)'");
  EXPECT_EQ(remoteAs("admin").execLine({"a b"}).value(), "sudo -n 'a b'");
  EXPECT_THAT(remoteAs("root").execLine({}), FailsWithMessage("device/ssh: пустая команда"));
  EXPECT_EQ(remoteAs("admin").existsLine("/x/y z"), "sudo -n test -f '/x/y z'");
  // The -- ends option parsing, so a path such as -n is read as a file name.
  EXPECT_EQ(remoteAs("root").readLine("-n"), "cat -- '-n'");
  // The copy is installed beside the target and then renamed over it, so a reader sees either the
  // old file or the whole new one. The status is saved in rc before the cleanup; otherwise a
  // successful rm would hide a failed install. The rm runs without sudo even for admin.
  EXPECT_EQ(remoteAs("admin").installLine("/tmp/.brelt-dev-0a", "/v/client.env", "0a"),
            "sudo -n install -m 600 '/tmp/.brelt-dev-0a' '/v/client.env.new-0a' && sudo -n mv -f "
            "'/v/client.env.new-0a' '/v/client.env'; rc=$?; rm -f '/tmp/.brelt-dev-0a'; exit $rc");
  EXPECT_EQ(remoteAs("root").installLine("/tmp/t", "/v/f", "h"),
            "install -m 600 '/tmp/t' '/v/f.new-h' && mv -f '/v/f.new-h' '/v/f'; rc=$?; rm -f '/tmp/t'; exit $rc");
  EXPECT_THAT(remoteAs("admin").Exec(Context::Background(), {}).Err, FailsWithMessage("device/ssh: пустая команда"));
}

#ifndef _WIN32
int modeOf(const fs::path& p) {
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A
  // failed stat gives -1, which equals no real mode.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}
#endif

// Names in a folder that begin with `prefix`.
std::vector<std::string> entries(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  // Throws if the folder cannot be opened, so the folder must exist.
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
  // Each pass builds the list anew, so an entry that has since vanished is forgotten. An empty
  // list returns at once, which means a clean run costs one scan and only a lasting leftover takes
  // the full minute.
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
    // Only the parent folder is made; the known_hosts file itself appears with the first
    // connection.
    fs::create_directories(pin.parent_path());
    auto r = NewSSHRemote({.Host = server->host(), .Port = server->port(), .User = server->user(),
                           .KeyPath = server->clientKey(), .KnownHostsPath = pin});
    ASSERT_THAT(r, IsOk());
    remote = *r;
  }
  // Each call gives a new 60-second limit, so the limit applies to one operation and not to the
  // whole test.
  Context ctx() const { return Context::Background().withTimeout(std::chrono::seconds(60)); }

  std::unique_ptr<::brelt::testing::SSHServer> server;
  fs::path pin;
  std::shared_ptr<SSHRemote> remote;
};

TEST_F(SSHRemoteLive, ExecQuotesEveryArgumentAndKeepsOutputOnFailure) {
  // printf repeats its format for each argument, so the bars show where arguments end. Had "a b"
  // been split on the way, the output would read a|b| instead of a b|.
  ExecOutput ok = remote->Exec(ctx(), {"printf", "%s|", "a b", "it's", "$HOME", "*", "x;y"});
  ASSERT_THAT(ok.Err, IsOk());
  // ssh's own notice of the first key it recorded shares the output.
  EXPECT_THAT(ok.Output, ::testing::EndsWith("\na b|it's|$HOME|*|x;y|"));
  // That first connection recorded the server's key in the pin file (the
  // system's ssh_config may hash the host name).
  std::string key = std::string(strings::Fields(server->knownHostsLine())[2]);
  EXPECT_THAT(ReadFile(pin), HasSubstr(key));
  // The key is now recorded and ssh prints no notice, so the output can be compared exactly.
  ok = remote->Exec(ctx(), {"printf", "%s|", "a b", "it's", "$HOME", "*", "x;y"});
  EXPECT_EQ(ok.Output, "a b|it's|$HOME|*|x;y|");

  ExecOutput bad = remote->Exec(ctx(), {"sh", "-c", "echo на выходе; echo в ошибках >&2; exit 3"});
  EXPECT_THAT(bad.Err, FailsWithMessage("код выхода 3"));
  EXPECT_THAT(bad.Output, HasSubstr("на выходе\n"));
  EXPECT_THAT(bad.Output, HasSubstr("в ошибках\n"));
}

TEST_F(SSHRemoteLive, ExistsReadAndTheirFailures) {
  // The length is explicit: six Cyrillic letters take 12 bytes in UTF-8, and the newline, \x01 and
  // \xff make 15. The last byte is not valid UTF-8, so the read must be byte for byte.
  WriteFile(server->dir() / "data" / "file.txt", std::string("строка\n\x01\xff", 15));
  fs::create_directories(server->dir() / "data" / "folder");
  std::string file = (server->dir() / "data" / "file.txt").string();
  // Each fallback is the opposite of the expected answer, so an error cannot pass for a result.
  // The folder counts as absent because test -f accepts regular files only.
  EXPECT_EQ(remote->Exists(ctx(), file).value_or(false), true);
  EXPECT_EQ(remote->Exists(ctx(), file + "-missing").value_or(true), false);
  EXPECT_EQ(remote->Exists(ctx(), (server->dir() / "data" / "folder").string()).value_or(true), false);
  EXPECT_EQ(remote->Read(ctx(), file).value_or(""), std::string("строка\n\x01\xff", 15));
  EXPECT_THAT(remote->Read(ctx(), file + "-missing"),
              FailsWithMessage("device/ssh: cat: " + file + "-missing: No such file or directory"));

  server->Stop();
  std::string refused = fmt::format(
      "device/ssh: сервер 127.0.0.1 не принимает подключения на порт {0} — проверьте адрес и порт ssh: ssh: connect "
      "to host 127.0.0.1 port {0}: Connection refused",
      server->port());
  // A server that cannot be reached must come back as an error, never as "file does not exist".
  EXPECT_THAT(remote->Exists(ctx(), file), FailsWithMessage(refused));
  EXPECT_THAT(remote->Read(ctx(), file), FailsWith(sshtools::ErrUnreachable));
}

TEST_F(SSHRemoteLive, WriteReplacesWholeWithMode600AndLeavesNothingBehind) {
  fs::path target = server->dir() / "vpn" / "client.env";
  WriteFile(target, "old\n");
  // Starts with wider permissions, so the later 0600 shows that the old mode is not carried over.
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
  // The prefix would also match a leftover client.env.new- file, so a single entry proves the
  // rename took place.
  EXPECT_THAT(entries(target.parent_path(), "client.env"), ElementsAre("client.env"));
  EXPECT_THAT(lastingNewEntries("/tmp", ".brelt-dev-", remoteTmpBefore), IsEmpty());
  EXPECT_EQ(entries(platform::TempDir(), "brelt-dev-"), localTmpBefore);

  // A folder that does not exist: the install fails, the copy is removed.
  std::string missing = (server->dir() / "nowhere" / "client.env").string();
  EXPECT_THAT(remote->Write(ctx(), missing, "x"), FailsWithSubstr("device/ssh: запись файла: install: "));
  EXPECT_THAT(lastingNewEntries("/tmp", ".brelt-dev-", remoteTmpBefore), IsEmpty());
  EXPECT_EQ(entries(platform::TempDir(), "brelt-dev-"), localTmpBefore);

  server->Stop();
  EXPECT_THAT(remote->Write(ctx(), target.string(), "y"),
              FailsWithSubstr(fmt::format("device/ssh: scp: сервер 127.0.0.1 не принимает подключения на порт {}",
                                          server->port())));
  // The upload fails before anything touches the target, which keeps the content of the earlier
  // write.
  EXPECT_EQ(ReadFile(target), data);
}

// A replaced server key stops every step with the operator's sentence, not
// the exit status or OpenSSH's advice to delete the pin.
TEST_F(SSHRemoteLive, APinnedKeyIsInsistedOn) {
  // Records the original key; without this connection the new key would simply be accepted as the
  // first one.
  ASSERT_THAT(remote->Exec(ctx(), {"true"}).Err, IsOk());
  ASSERT_TRUE(server->RestartWithNewHostKey());
  std::string changed = fmt::format(
      "ключ сервера 127.0.0.1:{} сменился — подключение остановлено, чтобы не говорить с подменённым сервером; "
      "свяжитесь с оператором: Host key verification failed.",
      server->port());
  EXPECT_THAT(remote->Exec(ctx(), {"true"}).Err, FailsWithMessage(changed));
  // Exec returns the bare sentence, while Exists puts the module prefix before it.
  EXPECT_THAT(remote->Exists(ctx(), "/etc/hostname"), FailsWithMessage("device/ssh: " + changed));
  EXPECT_THAT(remote->Write(ctx(), "/tmp/x", "y"), FailsWith(sshtools::ErrHostKeyChanged));
}

// sudo (or a shell) that refuses says so on standard error with status 1:
// that is an error, not a missing file.
TEST(SSHRemoteSudo, RefusalIsNotAMissingFile) {
  BRELT_SKIP_WITHOUT_SSHD();
  ::brelt::testing::SSHServerOptions options;
  // sshd runs this in place of whatever the client asks for. The status matches that of test -f on
  // a missing file, so only the text on standard error tells the two apart.
  options.extraConfig = {"ForceCommand echo 'sudo: a password is required' >&2; exit 1"};
  ::brelt::testing::SSHServer server(options);
  ASSERT_TRUE(server.running());
  TempDir local;
  auto remote = NewSSHRemote({.Host = server.host(), .Port = server.port(), .User = server.user(),
                              .KeyPath = server.clientKey(), .KnownHostsPath = local / "known_hosts"});
  ASSERT_THAT(remote, IsOk());
  EXPECT_THAT((*remote)->Exists(Context::Background(), "/srv/box/drumla"),
              FailsWithMessage("device/ssh: sudo: a password is required"));
}

}  // namespace
}  // namespace brelt::device
