// A whole move against stand-ins for the new server and the desktop: the
// order of the remote steps, what the desktop sees, the journal, and that the
// password never reaches a journal line or the reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "archive/tar.h"
#include "base/strings.h"
#include "platform/paths.h"
#include "knownhosts/knownhosts.h"
#include "logs/recorder.h"
#include "serverswap/swapper.h"
#include "support/support.h"

namespace brelt::serverswap {
namespace {

using namespace ::brelt::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The arguments, the expected dial record and the leak searches all use this one constant, so a
// changed password cannot make a leak check pass by searching for the wrong text.
constexpr char kRootPassword[] = "Tr0ub4dor&3";
// Serves both as the packed client.env and, by default, as what the new server returns for it, so
// the identity fields agree on both sides. It keeps the old address, which the move must rewrite
// before uploading; EXTRA stands for a line that must survive untouched.
constexpr char kPackEnv[] =
    "DOMAIN=a.example\nUUID=u-1\nREALITY_PUBLIC_KEY=pk\nSERVER_IP=198.51.100.1\nSERVER_SSH_PORT=22\nEXTRA=1\n";

// The new server: remembers every command and upload, answers "cat" with
// `remoteEnv`, and fails the first command containing `failOn`.
class FakeServer final : public Runner, public HostKeyProvider {
 public:
  Status Close() override {
    ++closed;
    return Ok();
  }
  Result<std::string> Run(const Context&, std::string_view line) override {
    // Recorded before the failure check, so a command that is made to fail still shows up in the
    // log.
    log.push_back(std::string(line));
    // The emptiness test is needed because searching for an empty string matches at position 0,
    // which would fail every command while no failure is configured.
    if (!failOn.empty() && line.find(failOn) != std::string_view::npos) return Fail(failText);
    if (line.starts_with("cat ")) return remoteEnv;
    return std::string();
  }
  Status Upload(const Context&, const std::filesystem::path& local, std::string_view remote) override {
    log.push_back("upload " + std::string(remote));
    // The content is copied during the call, so a test can compare what was sent without the local
    // file still being there afterwards.
    uploaded[std::string(remote)] = ReadFile(local);
    return Ok();
  }
  Result<std::string> HostKey() override { return hostKey; }

  std::vector<std::string> log;
  std::map<std::string, std::string> uploaded;
  std::string remoteEnv;
  std::string failOn;
  std::string failText;
  // Host and port must match new_ip and new_ssh_port in args(), otherwise the key is not accepted
  // as a pin. The closing newline counts too, because tests compare the pin file with this string
  // byte for byte.
  std::string hostKey = "[203.0.113.7]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostKeyOfTheNewServer\n";
  int closed = 0;
};

class FakeDialer final : public Dialer {
 public:
  Result<std::unique_ptr<Runner>> Dial(const Context&, std::string_view host, int port,
                                       std::string_view password) override {
    // Noted before the null check, so refused connections are listed as well and an empty list
    // proves that no connection was even attempted.
    dialed.push_back(fmt::format("{}:{}:{}", host, port, password));
    if (server == nullptr) return Fail("нет такого сервера");
    // The test keeps looking at the server after the move closed it.
    struct Borrowed final : Runner, HostKeyProvider {
      // Not owned. The fixture's server_ has to outlive the runner, and destroying the runner
      // leaves the recorded commands and uploads intact.
      FakeServer* s;
      Status Close() override { return s->Close(); }
      Result<std::string> Run(const Context& c, std::string_view l) override { return s->Run(c, l); }
      Status Upload(const Context& c, const std::filesystem::path& p, std::string_view r) override {
        return s->Upload(c, p, r);
      }
      // The swapper receives nothing but the object returned by Dial, so the host key has to be
      // reachable through this wrapper for pinning to work.
      Result<std::string> HostKey() override { return s->HostKey(); }
    };
    auto b = std::make_unique<Borrowed>();
    b->s = server;
    return std::unique_ptr<Runner>(std::move(b));
  }
  FakeServer* server = nullptr;
  std::vector<std::string> dialed;
};

// One object plays both desktop roles and writes to one list, which makes the order between the
// vpn.conf change and the lock and reconnect calls checkable.
class FakeDesktop final : public Reopener, public ConfWriter {
 public:
  Status ApplyLock(const Context&) override {
    calls.push_back("lock");
    return Ok();
  }
  Status Reconnect(const Context&) override {
    calls.push_back("reconnect");
    return reconnect;
  }
  Status SetServer(const Context&, std::string_view address, int port) override {
    calls.push_back(fmt::format("conf {}:{}", address, port));
    return Ok();
  }
  std::vector<std::string> calls;
  Status reconnect = Ok();
};

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rec = logs::NewRecorder(dir_ / "journal", {});
    ASSERT_THAT(rec, IsOk());
    rec_ = *rec;
    writePack(kPackEnv);
    server_.remoteEnv = std::string(kPackEnv);
    dialer_->server = &server_;
    // The cfg folder is not created here, so a successful move has to create the parent folder of
    // the pin as well as the file.
    pin_ = dir_ / "cfg" / "known_hosts";
  }

  // Builds the smallest pack the move accepts in these tests: the client's env file and the
  // toolkit script, at the paths the remote commands later use. A second call replaces the pack
  // written by SetUp.
  void writePack(const std::string& env) {
    auto bytes = archive::PackTarGz({{"drumla-anna/clients/anna/vpn/client.env", 0600, env},
                                     {"drumla-anna/development/drumla/drumla", 0755, "#!/bin/sh\n"}});
    // A fatal assertion leaves just this helper, not the calling test, so a packing failure is
    // reported but the test body goes on.
    ASSERT_THAT(bytes, IsOk());
    WriteFile(dir_ / "pack.tar.gz", *bytes);
  }

  // Without an argument the fake desktop also takes the vpn.conf role; passing a writer replaces
  // that role alone, and lock and reconnect still go to desktop_.
  std::shared_ptr<Swapper> swapper(std::shared_ptr<ConfWriter> conf = nullptr) {
    auto s = Swapper::New(rec_, desktop_, conf ? conf : desktop_, dialer_, "", pin_);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_THAT(s, IsOk());
    return *s;
  }

  command::Args args() const {
    return {{"slug", "anna"},
            {"new_ip", "203.0.113.7"},
            {"root_password", kRootPassword},
            {"pack_path", platform::PathToUtf8(dir_ / "pack.tar.gz")},
            {"new_ssh_port", "2222"}};
  }

  // Every journal line written so far.
  std::string journal() const {
    std::string all;
    // With an error code the iterator does not throw when the journal folder is missing; the loop
    // is skipped and the result is an empty string, which the tests for "nothing journaled"
    // compare against.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "journal", ec)) {
      if (e.is_regular_file()) all += ReadFile(e.path());
    }
    return all;
  }

  // Members are destroyed in reverse order, so being declared first keeps this folder object alive
  // until the recorder and the fakes are gone.
  TempDir dir_;
  logs::Recorder rec_;
  FakeServer server_;
  std::shared_ptr<FakeDialer> dialer_ = std::make_shared<FakeDialer>();
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::filesystem::path pin_;
};

TEST_F(ReplaceTest, MovesInOrderAndPinsTheNewKey) {
  auto res = swapper()->Replace(Context::Background(), args());
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(*res, "сервер клиента anna перенесён на 203.0.113.7 (домен a.example, ключи те же); замок переоткрыт на "
                  "новый адрес");
  EXPECT_THAT(dialer_->dialed, ElementsAre(std::string("203.0.113.7:2222:") + kRootPassword));
  const std::string E = "/root/vpn-brelt-swap/drumla-anna/clients/anna/vpn/client.env";
  // The archive still holds the old address, so the rewritten client.env is uploaded after
  // unpacking, over the extracted copy, and gets its mode set again. Install and probe must follow
  // that upload, and the final cat fetches the file for the identity comparison.
  EXPECT_THAT(server_.log,
              ElementsAre("mkdir -p '/root/vpn-brelt-swap'", "upload /root/vpn-brelt-swap/pack.tar.gz",
                          "tar -xzf '/root/vpn-brelt-swap/pack.tar.gz' -C '/root/vpn-brelt-swap'", "upload " + E,
                          "chmod 600 '" + E + "'",
                          "cd '/root/vpn-brelt-swap/drumla-anna/development/drumla' && ./drumla server install 'anna'",
                          "cd '/root/vpn-brelt-swap/drumla-anna/development/drumla' && ./drumla server probe 'anna'",
                          "cat '" + E + "'"));
  EXPECT_EQ(server_.uploaded[E],
            "DOMAIN=a.example\nUUID=u-1\nREALITY_PUBLIC_KEY=pk\nSERVER_IP=203.0.113.7\nSERVER_SSH_PORT=2222\nEXTRA=1\n");
  EXPECT_EQ(server_.closed, 1);
  // The address is handed over in the first call alone; lock and reconnect get nothing but a
  // context, so the configuration has to be switched before them.
  EXPECT_THAT(desktop_->calls, ElementsAre("conf 203.0.113.7:2222", "lock", "reconnect"));
  EXPECT_EQ(ReadFile(pin_), server_.hostKey);
  // Equal bytes would not show that the pin is usable; this looks the key up by host and
  // non-default port, the way a later check needs to find it.
  EXPECT_TRUE(knownhosts::HasHostKey(ReadFile(pin_), "203.0.113.7", 2222));

  std::string j = journal();
  EXPECT_THAT(j, HasSubstr("замена сервера: начало"));
  EXPECT_THAT(j, HasSubstr("\"ssh_port\":\"2222\""));
  EXPECT_THAT(j, HasSubstr("замена сервера: завершена"));
  EXPECT_THAT(j, HasSubstr("\"domain\":\"a.example\""));
  EXPECT_THAT(j, HasSubstr("host-ключ нового сервера зафиксирован (дальше строгая проверка)"));
  EXPECT_THAT(j, Not(HasSubstr(kRootPassword)));
}

// Re-pinning used to replace the whole pin with the new server's key, so the
// pins of other hosts it held (the logs server) were lost.
TEST_F(ReplaceTest, RepinReplacesOnlyTheNewAddressesLines) {
  const std::string logs = "logs.example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILogsServerKey\n";
  const std::string oldServer = "198.51.100.1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOldServerKey\n";
  WriteFile(pin_, logs + "[203.0.113.7]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIStaleKey\n" + oldServer +
                      "[203.0.113.7]:2222,box.example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIStaleKey\n");
  ASSERT_THAT(swapper()->Replace(Context::Background(), args()), IsOk());
  // Of the four lines written above, the two for other hosts stay in place, the stale one naming
  // just the new address disappears, and the shared one loses that name but keeps box.example.org
  // with its key. The fresh key is appended at the end.
  EXPECT_EQ(ReadFile(pin_), logs + oldServer + "box.example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIStaleKey\n" +
                                server_.hostKey);
  EXPECT_THAT(journal(), HasSubstr("host-ключ нового сервера зафиксирован (дальше строгая проверка)"));
}

// A desktop whose seam cannot restart the tunnel used to get a failed move
// after vpn.conf and the lock had been switched, and no pin. The move is
// finished now and the operator is told to reconnect Happ by hand.
TEST_F(ReplaceTest, SeamWithoutReconnectFinishesTheMoveAndAsksForAManualReconnect) {
  // The sentinel is wrapped in another error on purpose: the swapper has to recognise it through
  // the wrapping, not by comparing the message.
  desktop_->reconnect = Fail(Error::wrap("туннель", oslayer::ErrNotImplemented));
  auto res = swapper()->Replace(Context::Background(), args());
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(*res, "сервер клиента anna перенесён на 203.0.113.7 (домен a.example, ключи те же); замок переоткрыт на "
                  "новый адрес; Happ переподключите вручную: эта система не перезапускает туннель сама");
  EXPECT_THAT(desktop_->calls, ElementsAre("conf 203.0.113.7:2222", "lock", "reconnect"));
  EXPECT_EQ(ReadFile(pin_), server_.hostKey);
  std::string j = journal();
  EXPECT_THAT(j, HasSubstr("\"msg\":\"замена сервера: завершена\",\"fields\":{\"domain\":\"a.example\",\"happ\":"
                           "\"Happ переподключите вручную: эта система не перезапускает туннель сама\""));
  EXPECT_THAT(j, Not(HasSubstr("не удалась")));

  // A tunnel that could be restarted and failed is still a failed step; the
  // desktop points at the new server by then, so that server is pinned.
  desktop_->reconnect = Fail("Happ не ответил");
  // The first move already wrote the pin. Removing it makes the check below prove that the second
  // move pins the server even though it returns an error.
  std::filesystem::remove(pin_);
  EXPECT_THAT(swapper()->Replace(Context::Background(), args()),
              FailsWithMessage("переподключение Happ к новому серверу: Happ не ответил"));
  EXPECT_EQ(ReadFile(pin_), server_.hostKey);
}

TEST_F(ReplaceTest, BadArgumentsJournalNothing) {
  command::Args a = args();
  a.erase("slug");
  a.erase("pack_path");
  // Both bad arguments appear in one message, so validation collects its findings instead of
  // stopping at the first. It runs before the journal's opening entry and before dialing.
  EXPECT_THAT(swapper()->Replace(Context::Background(), a),
              FailsWithMessage("замена сервера: негодные аргументы: slug: пуст или недопустимые знаки (ожидалось "
                               "[a-z0-9-]); pack_path: пуст"));
  EXPECT_EQ(journal(), "");
  EXPECT_TRUE(dialer_->dialed.empty());
}

TEST_F(ReplaceTest, PackWithoutAddressLineIsRefusedBeforeAnyConnection) {
  // The address is rewritten locally from the pack, so a missing SERVER_IP line stops the move
  // before Dial. Unlike bad arguments this refusal is journaled, since the arguments themselves
  // were valid.
  writePack("DOMAIN=a.example\n");
  EXPECT_THAT(swapper()->Replace(Context::Background(), args()),
              FailsWithMessage("rewriteAddress: в client.env нет строки SERVER_IP"));
  EXPECT_TRUE(dialer_->dialed.empty());
  EXPECT_THAT(journal(), HasSubstr("\"reason\":\"rewriteAddress: в client.env нет строки SERVER_IP\""));
}

TEST_F(ReplaceTest, IdentityChangeIsRefusedBeforeTheDesktopIsTouched) {
  // DOMAIN and REALITY_PUBLIC_KEY both differ from the pack, and the refusal reports DOMAIN. The
  // changed SERVER_IP is expected after a move and is no reason to refuse.
  server_.remoteEnv = "DOMAIN=b.example\nUUID=u-1\nREALITY_PUBLIC_KEY=other\nSERVER_IP=203.0.113.7\nEXTRA=1\n";
  EXPECT_THAT(swapper()->Replace(Context::Background(), args()),
              FailsWithSubstr("замена сервера ОТВЕРГНУТА: поле DOMAIN изменилось"));
  EXPECT_TRUE(desktop_->calls.empty());
  // A refused move must still close its connection, exactly once.
  EXPECT_EQ(server_.closed, 1);
  EXPECT_FALSE(std::filesystem::exists(pin_));
}

TEST_F(ReplaceTest, UnsetClientConfFailsAtTheVpnConfStepAfterTheInstall) {
  // Uses the real file writer with no path. Building the swapper succeeds; the missing path
  // surfaces when the move tries to write vpn.conf, by which time the remote install has already
  // run.
  auto s = swapper(std::make_shared<fileConfWriter>(std::filesystem::path()));
  EXPECT_THAT(s->Replace(Context::Background(), args()),
              FailsWithMessage("переоткрытие нового адреса (vpn.conf): vpn.conf: путь не задан — брельт не знает, "
                               "где на этом компьютере лежит vpn.conf (задайте DOZURUVI_CLIENT_CONF)"));
  EXPECT_THAT(server_.log, ::testing::Contains(HasSubstr("./drumla server install 'anna'")));
  // The failed vpn.conf step ends the move, so neither lock nor reconnect is reached; the conf
  // call itself went to the other writer.
  EXPECT_TRUE(desktop_->calls.empty());
  EXPECT_THAT(journal(), HasSubstr("замена сервера: не удалась"));
}

TEST_F(ReplaceTest, PasswordEchoedByTheToolkitNeverReachesJournalOrReply) {
  server_.failOn = "server install";
  server_.failText = std::string("install: неверный пароль '") + kRootPassword + "'";
  auto res = swapper()->Replace(Context::Background(), args());
  // Only the secret is cut out of the toolkit's text. The step name and the rest of the message
  // stay readable for the operator.
  EXPECT_THAT(res, FailsWithMessage("drumla server install на новом сервере: install: неверный пароль '[вырезано]'"));
  std::string j = journal();
  EXPECT_THAT(j, HasSubstr("замена сервера: не удалась"));
  EXPECT_THAT(j, HasSubstr("[вырезано]"));
  EXPECT_THAT(j, Not(HasSubstr(kRootPassword)));
  EXPECT_EQ(server_.closed, 1);
}

TEST_F(ReplaceTest, StepFailuresNameTheStep) {
  struct Case {
    const char* failOn;
    const char* message;
  };
  // Each failOn text must not occur in an earlier command, or the move would stop at the wrong
  // step: "server probe" is spelled out because install runs from the same folder with the same
  // program. The mkdir error is passed on without a step prefix.
  for (const Case& c : std::vector<Case>{
           {"mkdir", "сбой"},
           {"tar -xzf", "распаковка пакета на новом сервере: сбой"},
           {"chmod 600", "права client.env на новом сервере: сбой"},
           {"server probe", "drumla server probe на новом сервере: сбой"},
           {"cat ", "чтение client.env с нового сервера: сбой"},
       }) {
    SCOPED_TRACE(c.failOn);
    server_.failOn = c.failOn;
    server_.failText = "сбой";
    EXPECT_THAT(swapper()->Replace(Context::Background(), args()), FailsWithMessage(c.message));
  }
  // The previous case left "cat " failing; unless it is cleared, the unreadable env below would
  // never be returned and parsed.
  server_.failOn.clear();
  server_.remoteEnv = "garbage";
  EXPECT_THAT(swapper()->Replace(Context::Background(), args()),
              FailsWithMessage("client.env с нового сервера: строка 1: не вида ИМЯ=значение"));
  dialer_->server = nullptr;
  EXPECT_THAT(swapper()->Replace(Context::Background(), args()),
              FailsWithMessage("подключение к новому серверу: нет такого сервера"));
  // Covers all seven moves above: five failing commands, one unparsable env and one refused
  // connection, none of which may reach the desktop.
  EXPECT_TRUE(desktop_->calls.empty());
}

TEST_F(ReplaceTest, PinTroubleOnlyReachesTheJournal) {
  for (const char* key : {"# nothing but a comment\n", "[203.0.113.8]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOther\n"}) {
    SCOPED_TRACE(key);
    server_.hostKey = key;
    EXPECT_THAT(swapper()->Replace(Context::Background(), args()), IsOk());
    EXPECT_THAT(journal(), HasSubstr("замена сервера: пин host-ключа не записан"));
    EXPECT_FALSE(std::filesystem::exists(pin_));
  }
}

TEST(SwapperNew, RefusalsInOrderAndTheStageFolder) {
  auto d = std::make_shared<FakeDesktop>();
  auto dial = std::make_shared<FakeDialer>();
  // Each call supplies one more dependency than the last, which fixes the order of the checks: OS,
  // then ConfWriter, then Dialer.
  EXPECT_THAT(Swapper::New({}, nullptr, nullptr, nullptr, "", ""),
              FailsWithMessage("serverswap: OS (переоткрытие замка) обязателен"));
  EXPECT_THAT(Swapper::New({}, d, nullptr, nullptr, "", ""), FailsWithMessage("serverswap: ConfWriter обязателен"));
  EXPECT_THAT(Swapper::New({}, d, d, nullptr, "", ""), FailsWithMessage("serverswap: Dialer обязателен"));
  EXPECT_EQ((*Swapper::New({}, d, d, dial, "", ""))->stageDir(), "/root/vpn-brelt-swap");
  EXPECT_EQ((*Swapper::New({}, d, d, dial, "/srv/stage", ""))->stageDir(), "/srv/stage");
  // The stage folder is placed inside single-quoted remote shell commands, so blanks, quotes and
  // shell operators are refused up front, as is a path that is not absolute. The expected message
  // goes through Quote because it shows the tab and the double quote in escaped form.
  for (const char* bad : {"relative", "/a b", "/a\tb", "/a'b", "/a\"b", "/a$b", "/a;b", "/a&b", "/a|b"}) {
    EXPECT_THAT(Swapper::New({}, d, d, dial, bad, ""),
                FailsWithMessage("serverswap: StageDir должен быть простым абсолютным путём, получено " +
                                 strings::Quote(bad)))
        << bad;
  }
}

TEST(BuildSwapper, UsesThePerUserPinAndTheDefaultStage) {
  auto s = buildSwapper({}, std::make_shared<oslayer::NotImpl>("test"), "");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ((*s)->stageDir(), "/root/vpn-brelt-swap");
  // Just the last two path components are compared, because what lies above them depends on the
  // user and the platform running the test.
  EXPECT_EQ((*s)->pinPath().filename(), "known_hosts");
  EXPECT_EQ((*s)->pinPath().parent_path().filename(), "vpn-brelt");
  // A null OS yields the same refusal as Swapper::New gives, rather than a crash while the parts
  // are being wired together.
  EXPECT_THAT(buildSwapper({}, nullptr, ""), FailsWithMessage("serverswap: OS (переоткрытие замка) обязателен"));
}

}  // namespace
}  // namespace brelt::serverswap
