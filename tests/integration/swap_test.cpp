// Moving the client to a new server end to end: a signed "replace-server"
// envelope posted to the test-key `brelt serve` on the stand-in desktop; the
// new server is a real sshd on 127.0.0.1 admitting root with a password (a
// private shadow in sshd's own mount namespace, with a scratch folder over
// /root so the move's stage folder never lands in the machine's own), the
// pack a real gzip tar with a stand-in toolkit. Host-only, and only as root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/unix_time.h"
#include "command/envelope.h"
#include "http/client.h"
#include "knownhosts/knownhosts.h"
#include "platform/paths.h"
#include "serve_harness.h"
#include "sshd_harness.h"
#include "swap_pack.h"
#include "unit/command/test_support.h"

namespace brelt::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A quote, a blank and Cyrillic: the password must reach sshd byte for byte.
constexpr char kPassword[] = "Брельт serve 'pw' 42";
constexpr char kOldConf[] = "# vpn\nSERVER_IP=198.51.100.1\nSERVER_SSH_PORT=22\nUUID=11111111-2222\n";

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view l : strings::Split(text, '\n')) {
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

class ReplaceServerCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = RootPasswordServerUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::filesystem::create_directories(work_ / "home");
    std::filesystem::create_directories(work_ / "tmp");
    SSHServerOptions opts = RootPasswordOptions(work_ / "shadow", kPassword);
    opts.binds = {{work_ / "home", "/root"}};
    sshd_ = std::make_unique<SSHServer>(opts);
    ASSERT_TRUE(sshd_->running());

    auto pack = SwapPack();
    ASSERT_THAT(pack, IsOk());
    WriteFile(work_ / "pack.tar.gz", *pack);
    WriteFile(work_ / "vpn.conf", kOldConf);

    // The lock starts off and the watchdog is told it is on, so that only the
    // move puts it on.
    desk_.setLock(false);
    desk_.force("powershell", "status", 0, "защита: включена\n");
    ServeOptions so;
    so.exe = "brelt-testkey";
    so.config = &config_;
    so.desktop = &desk_;
    so.env = {{"DOZURUVI_CLIENT_CONF", platform::PathToUtf8(work_ / "vpn.conf")},
              {"TMPDIR", platform::PathToUtf8(work_ / "tmp")}};
    serve_ = std::make_unique<ServeProcess>(so);
    ASSERT_TRUE(serve_->ready()) << serve_->Stderr();
  }

  Result<http::ClientResponse> postReplace(std::string password = kPassword) {
    command::Envelope e;
    e.Payload = command::Payload{.Op = "replace-server",
                                 .Args = {{"slug", "anna"},
                                          {"new_ip", "127.0.0.1"},
                                          {"new_ssh_port", std::to_string(sshd_->port())},
                                          {"root_password", password},
                                          {"pack_path", platform::PathToUtf8(work_ / "pack.tar.gz")}}};
    e.Nonce = command::newNonce().value_or("");
    e.IssuedAt = UnixSeconds(std::chrono::system_clock::now());
    e.ExpiresAt = e.IssuedAt + 300;
    http::Client c(120s);
    http::ClientRequest req;
    req.method = "POST";
    req.host = serve_->Addr();
    req.target = "/api/v1/command";
    req.body = command::testing::Printed(command::testing::Signed(e, command::testing::OperatorKey()));
    return c.Do(Context::Background(), req);
  }

  std::string journal() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(serve_->ConfigDir() / "logs", ec)) {
      std::string name = platform::PathToUtf8(entry.path().filename());
      if (name.starts_with("events-") && name.ends_with(".jsonl")) all += ReadText(entry.path());
    }
    return all;
  }

  // The stand-in lock script's "on" calls so far.
  size_t lockOnCalls() const {
    size_t n = 0;
    for (const std::string& call : desk_.calls()) {
      if (call.starts_with("powershell\t") && call.ends_with("\ton")) ++n;
    }
    return n;
  }

  // What the service left in its temporary folder (the askpass folders).
  // The DNS probe of the background readings may be within its capture at
  // this moment; its folder is its own and goes with the probe.
  std::vector<std::string> tmpLeftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work_ / "tmp")) {
      std::string name = platform::PathToUtf8(e.path().filename());
      if (!name.starts_with("brelt-dns-")) names.push_back(std::move(name));
    }
    return names;
  }

  TempDir work_;
  std::unique_ptr<SSHServer> sshd_;
  FakeDesktop desk_;
  UserConfig config_;
  std::unique_ptr<ServeProcess> serve_;
};

// The whole move runs through the service: the toolkit is installed on the
// new server, vpn.conf points at it, the lock is applied again and Happ is
// restarted to take the new server. The pin keeps the other hosts it held
// (the logs server): only the new address's lines change.
TEST_F(ReplaceServerCommand, SwitchesThePinsAndRestartsHapp) {
  const int port = sshd_->port();
  const std::string logsLine = "logs.example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILogsServerKeyStaysPinned\n";
  const std::filesystem::path pin = serve_->ConfigDir() / "known_hosts";
  WriteFile(pin, logsLine + fmt::format("[127.0.0.1]:{} ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIStaleKey\n", port));

  auto res = postReplace();
  ASSERT_TRUE(res.has_value()) << res.error().message();
  const std::string result = fmt::format(
      "сервер клиента anna перенесён на 127.0.0.1 (домен anna.example, ключи те же); замок переоткрыт на новый адрес");
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "{\"op\":\"replace-server\",\"result\":\"" + result + "\"}\n");

  // On the new server (root's home is the scratch folder in sshd's
  // namespace): the toolkit installed with the rewritten client.env.
  const std::filesystem::path root = work_ / "home" / "vpn-brelt-swap" / "drumla-anna";
  EXPECT_EQ(ReadText(root / "installed"), "anna\n");
  EXPECT_THAT(ReadText(root / "clients" / "anna" / "vpn" / "client.env"),
              HasSubstr(fmt::format("SERVER_IP=127.0.0.1\nSERVER_SSH_PORT={}\n", port)));

  // On the desktop: the new address, the lock applied once, the new
  // server's key pinned beside the logs server's.
  EXPECT_EQ(ReadText(work_ / "vpn.conf"),
            fmt::format("# vpn\nSERVER_IP=127.0.0.1\nSERVER_SSH_PORT={}\nUUID=11111111-2222\n", port));
  EXPECT_EQ(lockOnCalls(), 1u) << ::testing::PrintToString(desk_.calls());
  EXPECT_TRUE(desk_.lockOn());
  const std::string pinned = ReadText(pin);
  EXPECT_THAT(pinned, StartsWith(logsLine));
  EXPECT_THAT(pinned, Not(HasSubstr("StaleKey")));
  const std::string hostLine = sshd_->knownHostsLine();
  auto want = strings::Fields(hostLine);
  ASSERT_EQ(want.size(), 3u);
  EXPECT_THAT(pinned, HasSubstr(fmt::format("[127.0.0.1]:{} {} {}\n", port, want[1], want[2])));
  EXPECT_EQ(lines(pinned).size(), 2u) << pinned;

  const std::string j = journal();
  EXPECT_THAT(j, HasSubstr(fmt::format(
                     "\"msg\":\"замена сервера: начало\",\"fields\":{{\"new_ip\":\"127.0.0.1\",\"slug\":\"anna\","
                     "\"ssh_port\":\"{}\"}}",
                     port)));
  EXPECT_THAT(j, HasSubstr("\"msg\":\"замена сервера: завершена\",\"fields\":{\"domain\":\"anna.example\","));
  EXPECT_THAT(j, Not(HasSubstr("вручную")));
  EXPECT_THAT(desk_.calls(), Contains(HasSubstr("taskkill")));
  EXPECT_THAT(j, HasSubstr("host-ключ нового сервера зафиксирован (дальше строгая проверка)"));
  EXPECT_THAT(j, HasSubstr("\"msg\":\"команда исполнена\",\"fields\":{\"op\":\"replace-server\",\"result\":\"" +
                           result + "\"}"));
  EXPECT_THAT(j, Not(HasSubstr("команда отклонена")));
  for (const std::string& line : lines(j)) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
  EXPECT_THAT(j, Not(HasSubstr("Брельт serve")));
  // The askpass folder went with the move.
  EXPECT_THAT(tmpLeftovers(), IsEmpty());
}

// Happ cannot be stopped to take the new server: the command fails with the
// tool's own words, but the desktop already points at the new server, so
// that server is pinned all the same.
TEST_F(ReplaceServerCommand, AFailedRestartOfHappStillPinsTheNewServer) {
  desk_.force("taskkill", "kill", 1, "ERROR: Access is denied.\n");
  auto res = postReplace();
  ASSERT_TRUE(res.has_value()) << res.error().message();
  const int port = sshd_->port();
  const std::string failure =
      "переподключение Happ к новому серверу: Happ не остановлен: taskkill вернул код 1: ERROR: Access is denied.";
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"error\":\"" + failure + "\"}\n");
  EXPECT_EQ(ReadText(work_ / "vpn.conf"),
            fmt::format("# vpn\nSERVER_IP=127.0.0.1\nSERVER_SSH_PORT={}\nUUID=11111111-2222\n", port));
  EXPECT_TRUE(desk_.lockOn());
  EXPECT_THAT(ReadText(serve_->ConfigDir() / "known_hosts"), HasSubstr(fmt::format("[127.0.0.1]:{} ", port)));
  EXPECT_THAT(journal(), HasSubstr("\"msg\":\"замена сервера: не удалась\",\"fields\":{\"reason\":\"" + failure +
                                   "\",\"slug\":\"anna\"}"));
  EXPECT_THAT(tmpLeftovers(), IsEmpty());
}

// A wrong root password ends the move at the first ssh step: the desktop
// is left as it was, and the password given is in no journal line.
TEST_F(ReplaceServerCommand, WrongPasswordLeavesTheDesktopAlone) {
  auto res = postReplace("not-the-password");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 500);
  EXPECT_THAT(res->body, StartsWith("{\"error\":\"ssh не удался: "));
  EXPECT_THAT(res->body, HasSubstr("Permission denied"));
  EXPECT_EQ(ReadText(work_ / "vpn.conf"), kOldConf);
  EXPECT_EQ(lockOnCalls(), 0u);
  EXPECT_FALSE(desk_.lockOn());
  EXPECT_FALSE(std::filesystem::exists(work_ / "home" / "vpn-brelt-swap"));
  const std::string j = journal();
  EXPECT_THAT(j, HasSubstr("\"msg\":\"замена сервера: не удалась\""));
  EXPECT_THAT(j, Not(HasSubstr("not-the-password")));
  EXPECT_THAT(tmpLeftovers(), IsEmpty());
}

}  // namespace
}  // namespace brelt::testing
