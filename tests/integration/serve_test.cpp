// `brelt serve` as a user runs it: the token and address files, the bearer
// check and the router over real loopback HTTP, the stop on a signal with a
// request still in flight, two services for one user, and a start that
// cannot write its token.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"
#include "platform/paths.h"
#include "serve_harness.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brelt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRefusal = "{\"error\":\"нужен локальный токен\"}\n";
constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kPing = "{\"brelt\":\"ok\",\"version\":\"0.0.1\"}\n";

std::string request(std::string_view method, std::string_view target, std::string_view extraHeaders = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extraHeaders) + "Connection: close\r\n\r\n";
}

std::string bearer(std::string_view value) { return "Authorization: " + std::string(value) + "\r\n"; }

#ifndef _WIN32
int modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}
#endif

// One service shared by the tests that only ask it questions.
class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ServeUnavailable().empty()) return;
    srv_ = new ServeProcess();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override {
    if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(srv_->ready());
  }

  static std::optional<RawResponse> send(std::string_view method, std::string_view target,
                                         std::string_view headers = "") {
    return RawExchange(srv_->Addr(), request(method, target, headers), method == "HEAD");
  }
  static std::string auth() { return bearer("Bearer " + srv_->Token()); }

  static ServeProcess* srv_;
};

ServeProcess* ServeTest::srv_ = nullptr;

TEST_F(ServeTest, TokenAndAddressFilesDescribeTheService) {
  EXPECT_TRUE(std::regex_match(srv_->Token(), std::regex("[0-9a-f]{64}"))) << srv_->Token();
  EXPECT_TRUE(std::regex_match(srv_->Addr(), std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << srv_->Addr();
  EXPECT_EQ(ReadText(srv_->config().addrPath()), srv_->Addr());
  std::string announce = "служба брельта: " + srv_->Addr() + " (токен в файле " +
                         platform::PathToUtf8(srv_->config().tokenPath()) + ", наружу не печатается)\n";
  EXPECT_NE(srv_->Stderr().find(announce), std::string::npos) << srv_->Stderr();
#ifndef _WIN32
  EXPECT_EQ(modeOf(srv_->ConfigDir()), 0700);
  EXPECT_EQ(modeOf(srv_->config().tokenPath()), 0600);
  EXPECT_EQ(modeOf(srv_->config().addrPath()), 0600);
#endif
}

TEST_F(ServeTest, PingAnswersWithTheVersion) {
  auto r = send("GET", "/api/v1/ping", auth());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), kJSONType);
  EXPECT_EQ(r->body, kPing);

  // The loopback client the window launcher uses gets the same.
  auto viaClient = srv_->Request("GET", "/api/v1/ping");
  ASSERT_TRUE(viaClient.has_value()) << viaClient.error().message();
  EXPECT_EQ(viaClient->status, 200);
  EXPECT_EQ(viaClient->body, kPing);
}

TEST_F(ServeTest, EveryMalformedAuthorizationIsRefused) {
  const std::string token = srv_->Token();
  std::string otherToken = token;
  otherToken[63] = otherToken[63] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::string headers;
  };
  const Case cases[] = {
      {"нет заголовка", ""},
      {"схема с маленькой буквы", bearer("bearer " + token)},
      {"два пробела после схемы", bearer("Bearer  " + token)},
      {"токен короче на знак", bearer("Bearer " + token.substr(0, 63))},
      {"токен длиннее на знак", bearer("Bearer " + token + "0")},
      {"пробел внутри после токена", bearer("Bearer " + token + " x")},
      {"чужой токен той же длины", bearer("Bearer " + otherToken)},
      {"только схема", bearer("Bearer")},
      {"токен без схемы", bearer(token)},
      {"верный токен лишь во втором заголовке", bearer("Bearer " + otherToken) + bearer("Bearer " + token)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("GET", "/api/v1/ping", c.headers);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(r->header("Content-Type"), kJSONType);
    EXPECT_EQ(r->body, kRefusal);
  }
  EXPECT_EQ(srv_->Stderr().find(token), std::string::npos) << "токен попал в журнал службы";
  EXPECT_NE(srv_->Stderr().find("отклонён запрос без валидного токена"), std::string::npos);
}

// HTTP strips blanks around a header value (RFC 9110, 5.5), so a blank after
// the token on the wire never reaches the service: the value it sees is the
// token itself.
TEST_F(ServeTest, BlankAfterTheTokenOnTheWireIsNotPartOfTheValue) {
  auto r = send("GET", "/api/v1/ping", bearer("Bearer " + srv_->Token() + " "));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServeTest, RouterAnswersBehindTheToken) {
  struct Case {
    std::string method, target;
    bool withToken;
    int status;
    std::string body;  // empty: not checked
  };
  const Case cases[] = {
      {"GET", "/api/v1/nope", false, 401, std::string(kRefusal)},
      {"GET", "/api/v1/nope", true, 404, ""},
      {"GET", "/api/v1/ping/", true, 404, ""},
      {"GET", "/API/v1/ping", true, 404, ""},
      // Not the command request: only POST reaches the signed route.
      {"GET", "/api/v1/command", false, 401, std::string(kRefusal)},
      {"GET", "/api/v1/command", true, 404, ""},
      // Not a window request: only GET reaches the page.
      {"HEAD", "/", false, 401, ""},
      {"GET", "/api/v1/ping?x=1", true, 200, std::string(kPing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.withToken ? " с токеном" : " без токена"));
    auto r = send(c.method, c.target, c.withToken ? auth() : "");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("WWW-Authenticate").has_value(), c.status == 401);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    if (c.status == 404) {
      EXPECT_EQ(r->header("Content-Type").value_or("").rfind("text/plain", 0), 0u);
    }
  }
}

TEST_F(ServeTest, WrongMethodGets405WithAllow) {
  auto r = send("POST", "/api/v1/ping", auth() + "Content-Length: 0\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("Allow"), "GET, HEAD");
}

TEST_F(ServeTest, HeadOnAGetRouteHasTheHeadersWithoutBody) {
  auto r = send("HEAD", "/api/v1/ping", auth());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), kJSONType);
  EXPECT_EQ(r->header("Content-Length"), std::to_string(kPing.size()));
  EXPECT_EQ(r->body, "");
}

TEST_F(ServeTest, CommandPostSkipsTheTokenCheck) {
  // This build trusts no operator key, so the signed route itself refuses;
  // the point is that the bearer check never saw the request.
  RawConn conn(srv_->Addr());
  ASSERT_TRUE(conn.Send("POST /api/v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
                        "Connection: close\r\n\r\n{}"));
  auto reply = conn.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->status, 401);
  EXPECT_FALSE(reply->header("WWW-Authenticate").has_value());
  EXPECT_NE(reply->body.find("командный канал закрыт"), std::string::npos) << reply->body;
}

TEST_F(ServeTest, AuthorisedRequestsAreLoggedWithoutQueryOrToken) {
  auto r = send("GET", "/api/v1/ping?probe=serve-log", auth());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, 200);
  std::string err = srv_->StderrWith("msg=запрос method=GET path=/api/v1/ping status=200 remote=127.0.0.1:");
  EXPECT_NE(err.find("msg=запрос method=GET path=/api/v1/ping status=200 remote=127.0.0.1:"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("probe=serve-log"), std::string::npos) << err;
  EXPECT_EQ(err.find(srv_->Token()), std::string::npos) << "токен попал в журнал службы";
}

// A token file left by an earlier start, readable by others and longer
// than a token: the new start truncates it and narrows its mode.
TEST(ServeFilesTest, StaleTokenFileIsRewrittenPrivately) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  UserConfig cfg;
  fs::create_directories(cfg.dir());
  WriteText(cfg.tokenPath(), std::string(100, 'x'));
  WriteText(cfg.addrPath(), "127.0.0.1:1");
#ifndef _WIN32
  fs::permissions(cfg.dir(), fs::perms(0700));
  fs::permissions(cfg.tokenPath(), fs::perms(0644));
  fs::permissions(cfg.addrPath(), fs::perms(0644));
#endif
  ServeOptions opts;
  opts.config = &cfg;
  ServeProcess srv(opts);
  ASSERT_TRUE(srv.ready());
  EXPECT_EQ(ReadText(cfg.tokenPath()), srv.Token());
  EXPECT_EQ(srv.Token().size(), 64u);
  EXPECT_EQ(ReadText(cfg.addrPath()), srv.Addr());
#ifndef _WIN32
  EXPECT_EQ(modeOf(cfg.tokenPath()), 0600);
  EXPECT_EQ(modeOf(cfg.addrPath()), 0600);
#endif
}

#ifndef _WIN32
// A per-user folder someone made loose, with links named service-token and
// service-addr pointing at other files: the service narrows the folder and
// puts its own private files in the links' places, and the files the links
// named keep their bytes and modes.
TEST(ServeFilesTest, LooseFolderAndPlantedLinksAreNotWrittenThrough) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  UserConfig cfg;
  TempDir elsewhere;
  fs::create_directories(cfg.dir());
  fs::permissions(cfg.dir(), fs::perms(0777));
  const fs::path victims[] = {elsewhere.path() / "token-victim", elsewhere.path() / "addr-victim"};
  for (const fs::path& v : victims) {
    WriteText(v, "чужое");
    fs::permissions(v, fs::perms(0644));
  }
  fs::create_symlink(victims[0], cfg.tokenPath());
  fs::create_symlink(victims[1], cfg.addrPath());
  ServeOptions opts;
  opts.config = &cfg;
  ServeProcess srv(opts);
  ASSERT_TRUE(srv.ready()) << srv.Stderr();
  EXPECT_EQ(modeOf(cfg.dir()), 0700);
  for (const fs::path& p : {cfg.tokenPath(), cfg.addrPath()}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
    EXPECT_EQ(modeOf(p), 0600) << p;
  }
  EXPECT_EQ(ReadText(cfg.tokenPath()), srv.Token());
  EXPECT_EQ(ReadText(cfg.addrPath()), srv.Addr());
  for (const fs::path& v : victims) {
    EXPECT_EQ(ReadText(v), "чужое") << v;
    EXPECT_EQ(modeOf(v), 0644) << v;
  }
}

// A per-user folder of another user: the start fails naming the folder, and
// nothing of the service (token, address, journal) lands in it.
TEST(ServeFilesTest, FolderOfAnotherUserIsRefused) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "отдать каталог другому пользователю может только root";
  UserConfig cfg;
  FakeDesktop desk;
  fs::create_directories(cfg.dir());
  ASSERT_EQ(::chown(cfg.dir().c_str(), 65534, 65534), 0);
  fs::permissions(cfg.dir(), fs::perms(0777));
  EnvList env = desk.env();
  for (const auto& e : cfg.env()) env.push_back(e);
  Outcome o = RunBrelt({"serve"}, env);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "ОШИБКА: service: каталог токена: каталог " + cfg.dir().string() +
                       " принадлежит другому пользователю (uid 65534): брельт не хранит в нём свои файлы; удалите "
                       "или переименуйте этот каталог\n");
  EXPECT_TRUE(fs::is_empty(cfg.dir()));
  EXPECT_EQ(modeOf(cfg.dir()), 0777);
}
#endif

TEST(ServeTwiceTest, SecondServiceTakesOverTheFiles) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  UserConfig cfg;
  FakeDesktop desk;
  ServeOptions opts;
  opts.config = &cfg;
  opts.desktop = &desk;
  ServeProcess first(opts);
  ASSERT_TRUE(first.ready());
  ServeProcess second(opts);
  ASSERT_TRUE(second.ready());

  EXPECT_NE(second.Addr(), first.Addr());
  EXPECT_NE(second.Token(), first.Token());
  EXPECT_EQ(ReadText(cfg.tokenPath()), second.Token());
  EXPECT_EQ(ReadText(cfg.addrPath()), second.Addr());
  // Both keep serving, each with its own token; nothing locks them.
  struct Case {
    const ServeProcess* srv;
    std::string token;
    int status;
  };
  const Case cases[] = {
      {&first, first.Token(), 200},
      {&first, second.Token(), 401},
      {&second, second.Token(), 200},
      {&second, first.Token(), 401},
  };
  for (const Case& c : cases) {
    auto r = RawExchange(c.srv->Addr(), request("GET", "/api/v1/ping", bearer("Bearer " + c.token)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << c.srv->Addr();
  }
}

// The per-user folder cannot hold the service's files: the start fails
// before any address is taken or announced. The folder is checked before
// the journal makes its spool folder in it, so a file in the folder's place
// is the token folder's failure.
TEST(ServeStartTest, UnwritableConfigFolderEndsTheStart) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string name;
    bool folderIsFile;  // else the token file's place is a folder
    std::string prefix;
  };
  const Case cases[] = {
      {"файл на месте каталога", true, "ОШИБКА: service: каталог токена: создать каталог "},
      {"каталог на месте файла токена", false, "ОШИБКА: service: файл токена: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserConfig cfg;
    FakeDesktop desk;
    if (c.folderIsFile) {
      fs::create_directories(cfg.dir().parent_path());
      WriteText(cfg.dir(), "not a folder");
    } else {
      fs::create_directories(cfg.tokenPath());
    }
    EnvList env = desk.env();
    for (const auto& e : cfg.env()) env.push_back(e);
    Outcome o = RunBrelt({"serve"}, env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err.rfind(c.prefix, 0), 0u) << o.err;
    EXPECT_TRUE(o.err.ends_with("\n")) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "одна строка: " << o.err;
    EXPECT_FALSE(fs::exists(cfg.addrPath()));
    EXPECT_EQ(o.err.find("служба брельта: "), std::string::npos);
  }
}

#ifndef _WIN32
// Whether the service has taken every byte sent on the connection from
// `clientPort` to its port: the receive queue of its socket in
// /proc/net/tcp is empty. The server marks a connection busy before it reads.
bool serverDrained(int servicePort, int clientPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    unsigned localIP, localPort, remIP, remPort, state;
    unsigned long tx, rx;
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %8lX:%8lX", &localIP, &localPort, &remIP, &remPort,
                    &state, &tx, &rx) != 7) {
      continue;
    }
    if (static_cast<int>(localPort) == servicePort && static_cast<int>(remPort) == clientPort) return rx == 0;
  }
  return false;
}

int portOf(std::string_view addr) { return std::atoi(std::string(addr.substr(addr.rfind(':') + 1)).c_str()); }

bool refusesConnections(std::string_view addr) {
  for (int i = 0; i < 500; ++i) {
    if (!RawConn(addr).ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}
#endif

class ServeSignalTest : public ::testing::TestWithParam<int> {};

// A request whose header is half sent when the signal comes is in flight:
// the service stops accepting, waits for it, answers it, then exits 0 and
// removes both files. The header must still be finished within the
// service's 5-second header time-out, so each wait below ends early.
TEST_P(ServeSignalTest, InFlightRequestIsAnsweredThenFilesGo) {
  if (!kCanSignal) GTEST_SKIP() << kNoSignalReason;
#ifndef _WIN32
  const int sig = GetParam();
  ServeProcess srv;
  ASSERT_TRUE(srv.ready());
  RawConn conn(srv.Addr());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const int clientPort = conn.LocalPort();
  ASSERT_GT(clientPort, 0);
  for (int i = 0; i < 500 && !serverDrained(portOf(srv.Addr()), clientPort); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(serverDrained(portOf(srv.Addr()), clientPort)) << "служба не прочла начало запроса";

  ASSERT_TRUE(srv.Signal(sig));
  ASSERT_TRUE(refusesConnections(srv.Addr())) << "служба продолжает принимать соединения после сигнала";
  EXPECT_TRUE(srv.Running()) << "служба вышла, не дождавшись запроса";

  ASSERT_TRUE(conn.Send("Authorization: Bearer " + srv.Token() + "\r\n\r\n"));
  auto r = conn.ReadResponse(10s);
  ASSERT_TRUE(r.has_value()) << "запрос в полёте остался без ответа";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kPing);

  EXPECT_EQ(srv.Wait(30s), 0) << srv.Stderr();
  EXPECT_FALSE(fs::exists(srv.config().tokenPath()));
  EXPECT_FALSE(fs::exists(srv.config().addrPath()));
  EXPECT_EQ(srv.Stderr().find(srv.Token()), std::string::npos) << "токен попал в журнал службы";
#endif
}

// The journal lines written so far, once they hold `needle` or `wait` has
// passed (the closing runs beside the HTTP server, after the start).
std::string journalWith(const fs::path& configDir, std::string_view needle, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(configDir / "logs", ec)) {
      if (platform::PathToUtf8(entry.path().filename()).starts_with("events-")) all += ReadText(entry.path());
    }
    if (all.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return all;
    std::this_thread::sleep_for(10ms);
  }
}

// A run that ended (crashed, killed) with a captive-portal gap open once
// left it open for good: the next service forgot it. The state file it
// leaves in the per-user folder makes the next start re-apply the full lock
// at once.
TEST(ServeStartTest, AnEarlierRunsCaptiveGapIsClosedAtStart) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  UserConfig config;
  FakeDesktop desk;
  desk.setLock(true);  // the watchdog finds the lock on and leaves it alone
  fs::create_directories(config.dir());
  const fs::path state = config.dir() / "captive-gap.json";
  WriteText(state, R"({"portal":"login.hotel.example","until":"2024-06-11T10:10:00Z"})");
  ServeOptions so;
  so.config = &config;
  so.desktop = &desk;
  ServeProcess srv(so);
  ASSERT_TRUE(srv.ready()) << srv.Stderr();

  const std::string closed = "щель прошлого запуска службы закрыта при старте — полный замок";
  std::string journal = journalWith(srv.ConfigDir(), closed, 60s);
  EXPECT_NE(journal.find("\"msg\":\"" + closed + "\",\"fields\":{\"portal\":\"login.hotel.example\"}"),
            std::string::npos)
      << journal;
  EXPECT_FALSE(fs::exists(state));
  size_t lockOn = 0;
  for (const std::string& call : desk.calls()) {
    if (call.starts_with("powershell\t") && call.ends_with("\ton")) ++lockOn;
  }
  EXPECT_EQ(lockOn, 1u) << ::testing::PrintToString(desk.calls());

  auto check = srv.Request("GET", "/api/v1/captive");
  ASSERT_TRUE(check.has_value()) << check.error().message();
  EXPECT_NE(check->body.find("\"gap_open\":false"), std::string::npos) << check->body;
}

// The settings file beside the profile is read at start: its way back to
// the window reaches the refusal page, and a refused value is logged naming
// the setting while the service runs on.
TEST(ServeStartTest, SettingsFileBesideTheProfileIsRead) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  fs::copy_file(SourceDir() / "examples" / "client.json", dir.path() / "client.json");
  WriteText(dir.path() / "brelt.env",
            "# как оставил установщик\n"
            "DOZURUVI_REOPEN_HINT=откройте «VPN-брельт» в меню «Пуск»\n"
            "DOZURUVI_EXC_REMOTE_DIR=exc\n");
  ServeOptions so;
  so.profile = platform::PathToUtf8(dir.path() / "client.json");
  ServeProcess srv(so);
  ASSERT_TRUE(srv.ready()) << srv.Stderr();

  auto page = srv.Request("GET", "/", false);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->status, 401);
  EXPECT_NE(page->body.find("Чтобы открыть окно снова, откройте «VPN-брельт» в меню «Пуск»."), std::string::npos)
      << page->body;
  EXPECT_NE(srv.StderrWith("DOZURUVI_EXC_REMOTE_DIR").find("настройка DOZURUVI_EXC_REMOTE_DIR"), std::string::npos)
      << srv.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
}  // namespace brelt::testing
