/*
 * Starts a real service on loopback and checks, mostly over HTTP, who gets past the token check,
 * what reaches the log, how the token file is made and removed, and how the service stops. A
 * typical test calls Start, which builds the server and runs Serve on another thread, then sends
 * requests with Call and reads the captured Log. Anything planted in the token folder has to be
 * there before Start, because building the server already writes the token file. Tests that expect
 * the build to fail call Server::New themselves and leave srv_ empty, so TearDown has nothing to
 * close. A few cases call the reply, token and journal helpers directly, without a request.
 */
#include "service/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "http/client.h"
#include "http/server.h"
#include "logs/recorder.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "service/reply.h"
#include "service/desktop_read.h"
#include "service/token.h"
#include "service_fixture.h"

namespace brelt::service {

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ServiceFixture;

// The whole refusal body, line break included. Some tests require it and another requires its
// absence; the equality checks keep the inequality from passing merely because the wording
// changed.
constexpr const char* kNeedToken = "{\"error\":\"нужен локальный токен\"}\n";

class ServiceTest : public ServiceFixture {};

TEST_F(ServiceTest, PingAnswersVersionWithTheToken) {
  Start();
  auto r = Call("GET", "/api/v1/ping", Bearer());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"brelt\":\"ok\",\"version\":\"0.0.1\"}\n");
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ServiceTest, RefusesEveryMalformedAuthorization) {
  Start();
  const std::string tok = srv_->Token();
  // An absent header and a present but wrong one are different cases, hence the optional: nullopt
  // sends no Authorization at all. The "wrong token" row repeats a letter chosen to differ from
  // the token's first character, so it has the right length but cannot equal the token by chance.
  struct Case {
    const char* name;
    std::optional<std::string> header;
  } cases[] = {
      {"no header", std::nullopt},
      {"small b", "bearer " + tok},
      {"two blanks", "Bearer  " + tok},
      {"scheme only", "Bearer "},
      {"short", "Bearer"},
      {"one byte short", "Bearer " + tok.substr(1)},
      {"one byte long", "Bearer " + tok + "0"},
      {"wrong token", "Bearer " + std::string(64, tok[0] == 'a' ? 'b' : 'a')},
      {"upper-case token", "Bearer " + Upper(tok)},
      {"basic", "Basic " + tok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    if (c.header) h.Add("Authorization", *c.header);
    auto r = Call("GET", "/api/v1/ping", h);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->headers.Get("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(r->body, kNeedToken);
  }
  // The refusal is logged with method and path but without the header that was sent.
  EXPECT_THAT(Log(), HasSubstr("msg=\"отклонён запрос без валидного токена\" method=GET path=/api/v1/ping"));
}

// A blank after the token cannot cross the wire (HTTP trims it from the
// value), so it is handed to the token check directly.
TEST(tokenOK, RefusesTokenFollowedByBlankAndTakesFirstHeader) {
  const std::string token(64, 'a');
  // Adds each value as an Authorization header of its own, so the order in the vector is the order
  // of the headers in the request.
  auto admits = [&token](std::vector<std::string> values) {
    http::Request req;
    for (auto& v : values) req.headers.Add("Authorization", v);
    return tokenOK(req, token);
  };
  EXPECT_FALSE(admits({"Bearer " + token + " "}));
  EXPECT_FALSE(admits({"Bearer " + token + "\t"}));
  EXPECT_TRUE(admits({"Bearer " + token}));
  // The first header alone decides: a good one followed by a bad one is admitted, and the same
  // pair the other way round is refused.
  EXPECT_TRUE(admits({"Bearer " + token, "Bearer x"}));
  EXPECT_FALSE(admits({"Bearer x", "Bearer " + token}));
}

// Without a token the answer is 401 whether or not the route exists, so a caller learns nothing
// about the routes. With the token the same unknown path gives 404, and a known path with the
// wrong method gives 405 with the allowed methods. A trailing slash makes a different path.
TEST_F(ServiceTest, TokenGuardsRouterAndOuterLayerRoutesByExactMethodAndPath) {
  Start();
  struct Case {
    const char* method;
    const char* path;
    bool token;
    int status;
    // Compared only when set; nullptr leaves the Allow header unchecked.
    const char* allow;
  } cases[] = {
      {"GET", "/api/v1/nothing", false, 401, nullptr},
      {"GET", "/api/v1/nothing", true, 404, nullptr},
      {"GET", "/api/v1/ping/", true, 404, nullptr},
      {"POST", "/api/v1/ping", true, 405, "GET, HEAD"},
      {"DELETE", "/api/v1/ping", false, 401, nullptr},
      // Only POST is a command request; GET goes through the token check.
      {"GET", "/api/v1/command", false, 401, nullptr},
      {"GET", "/api/v1/command", true, 404, nullptr},
      // Only GET is a window request.
      {"HEAD", "/", false, 401, nullptr},
      {"POST", "/app.js", false, 401, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.token ? " with token" : ""));
    auto r = Call(c.method, c.path, c.token ? Bearer() : http::Headers{});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r->headers.Get("WWW-Authenticate"), "Bearer");
      // A reply to HEAD carries no body, so for that method the refusal is recognised by its
      // status and WWW-Authenticate header alone.
      EXPECT_EQ(r->body, std::string(c.method) == "HEAD" ? "" : kNeedToken);
    }
    if (c.status == 404) {
      EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.allow) {
      EXPECT_EQ(r->headers.Get("Allow"), c.allow);
    }
  }
  // The blank after "path=/" is part of the match: without it any path beginning with a slash
  // would satisfy the check.
  EXPECT_THAT(Log(), HasSubstr("msg=\"отклонён запрос без валидного токена\" method=HEAD path=/ "));
}

// The window and the command route have guards of their own; whatever they
// answer, it is not the token check's refusal.
TEST_F(ServiceTest, OuterLayerRequestsSkipTheTokenCheck) {
  Start();
  const std::pair<const char*, const char*> outer[] = {
      {"GET", "/"}, {"GET", "/app.css"}, {"GET", "/app.js"}, {"GET", "/launch"}, {"POST", "/api/v1/command"}};
  for (const auto& [method, path] : outer) {
    auto r = Call(method, path, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Only the token check's body is ruled out. The status is left open, since these routes may
    // refuse such a bare request for reasons of their own.
    EXPECT_NE(r->body, kNeedToken) << method << " " << path;
  }
  EXPECT_THAT(Log(), Not(HasSubstr("отклонён запрос без валидного токена")));
  // These requests also leave no line in the request log, which is written for requests that got
  // past the token check.
  EXPECT_THAT(Log(), Not(HasSubstr("msg=запрос")));
}

TEST_F(ServiceTest, HeadOnPingSendsLengthWithoutBody) {
  Start();
  auto r = Call("HEAD", "/api/v1/ping", Bearer());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // The length GET would send: the 32 characters of {"brelt":"ok","version":"0.0.1"} plus the line
  // break make 33. A longer version string changes this number as well as the body expected of
  // GET.
  EXPECT_EQ(r->headers.Get("Content-Length"), "33");
}

TEST_F(ServiceTest, LogsEachAuthorisedRequestAndNeverTheToken) {
  Start();
  const std::string tok = srv_->Token();
  ASSERT_TRUE(Call("GET", "/api/v1/ping?x=1", Bearer()).has_value());
  ASSERT_TRUE(Call("GET", "/api/v1/missing", Bearer()).has_value());
  // One character too many makes this header invalid, so the request takes the refusal path and
  // its warning, while the real token is present in both the header and the query.
  http::Headers nearToken;
  nearToken.Add("Authorization", "Bearer " + tok + "0");
  ASSERT_TRUE(Call("GET", "/api/v1/ping?token=" + tok, nearToken).has_value());
  std::string log = Log();
  // The request had "?x=1", and "status" follows the path directly here, so the query is not
  // logged. The match stops after the colon because the client's port differs from run to run.
  EXPECT_THAT(log, HasSubstr("level=INFO msg=запрос method=GET path=/api/v1/ping status=200 remote=127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("msg=запрос method=GET path=/api/v1/missing status=404 remote=127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("level=WARN"));
  // Looks for pieces instead of the whole token, so that a shortened one would be noticed too: the
  // first 16 characters here, the last 24 below.
  EXPECT_THAT(log, Not(HasSubstr(tok.substr(0, 16))));
  EXPECT_THAT(log, Not(HasSubstr(tok.substr(40))));
}

TEST_F(ServiceTest, TokenFileIsPrivateHexAndGoesAwayOnShutdown) {
  Start();
  const std::string tok = srv_->Token();
  EXPECT_EQ(tok.size(), 64u);
  EXPECT_EQ(tok.find_first_not_of("0123456789abcdef"), std::string::npos) << tok;
  auto content = platform::ReadFile(srv_->TokenPath());
  ASSERT_TRUE(content.has_value());
  // Exact equality: the file holds the 64 characters and no line break.
  EXPECT_EQ(*content, tok);
#ifndef _WIN32
  namespace fs = std::filesystem;
  // Masking with perms::all keeps the nine read, write and execute bits and drops the special
  // ones, so the comparison is about access only. The file must be 0600 and its folder 0700.
  EXPECT_EQ(fs::status(srv_->TokenPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(srv_->TokenPath().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  // TearDown still calls Close on this server and expects success, so closing after a finished
  // shutdown must not be an error.
  EXPECT_TRUE(srv_->Shutdown(Context::Background()).has_value());
  EXPECT_FALSE(std::filesystem::exists(srv_->TokenPath()));
}

TEST_F(ServiceTest, StaleTokenFileIsRewrittenAndNarrowed) {
  std::filesystem::create_directories(TokenPath().parent_path());
  {
    // The inner scope closes the stream, so the old content is on disk before the service starts.
    // At 200 bytes it is longer than a token; writing 64 over it without truncating would leave
    // 136 old bytes behind and fail the comparison below.
    std::ofstream old(TokenPath());
    old << std::string(200, 'z');
  }
#ifndef _WIN32
  // Opened to everybody, so a file that merely kept its old permissions would fail the check at
  // the end.
  std::filesystem::permissions(TokenPath(), std::filesystem::perms::all);
#endif
  Start();
  auto content = platform::ReadFile(TokenPath());
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, srv_->Token());
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(TokenPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

#ifndef _WIN32
// A per-user folder someone made loose, with a link named service-token in it
// that points at another file: the folder is narrowed, the link replaced by
// the service's own private file, and the file it pointed at left alone.
TEST_F(ServiceTest, LooseFolderIsNarrowedAndAPlantedLinkReplaced) {
  namespace fs = std::filesystem;
  const fs::path folder = TokenPath().parent_path();
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  const fs::path victim = Dir() / "чужой-файл";
  ::brelt::testing::WriteFile(victim, "чужое");
  // Mode 0604 is neither what the service gives its own files nor a usual default, so a permission
  // change that went through the link would show.
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(victim, TokenPath());

  Start();
  // symlink_status looks at the entry itself. Plain status would follow the link and report a
  // regular file even if the link were still there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(TokenPath())));
  EXPECT_EQ(::brelt::testing::ReadFile(TokenPath()), srv_->Token());
  EXPECT_EQ(fs::status(TokenPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(::brelt::testing::ReadFile(victim), "чужое");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
}

// A per-user folder of another user: the service refuses to start, says
// which folder, and writes nothing into it.
TEST_F(ServiceTest, FolderOfAnotherUserIsRefused) {
  // Giving a folder away needs root, so for an ordinary user the test is skipped, not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "отдать каталог другому пользователю может только root";
  namespace fs = std::filesystem;
  const fs::path folder = TokenPath().parent_path();
  fs::create_directories(folder);
  // The uid set here is repeated in the expected message below; the two have to change together.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  fs::permissions(folder, fs::perms::all);
  auto s = Server::New(BaseConfig());
  EXPECT_THAT(s, ::brelt::testing::FailsWith(platform::ErrNotOwnDir));
  EXPECT_THAT(s, ::brelt::testing::FailsWithMessage(
                     "service: каталог токена: каталог " + folder.string() +
                     " принадлежит другому пользователю (uid 65534): брельт не хранит в нём свои файлы; удалите или "
                     "переименуйте этот каталог"));
  EXPECT_TRUE(fs::is_empty(folder));
  // Still 0777: the ownership check comes before the narrowing that a folder of the service's own
  // would get.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::all);
}
#endif

// A lock status that arrives only when the test releases it.
class SlowStatusOS : public testing::FakeOS {
 public:
  // Reports that the call has arrived, then blocks until the test fulfils release. A promise can
  // be fulfilled only once, so one object serves a single status call.
  Result<std::string> ProtectStatus(const Context&) override {
    entered.set_value();
    released.wait();
    return Fail(oslayer::ErrNotImplemented);
  }
  std::promise<void> entered;
  std::promise<void> release;
  // Must stay below release: members are initialised in the order of declaration, and this one
  // takes its future from that promise.
  std::shared_future<void> released = release.get_future().share();
};

TEST_F(ServiceTest, ShutdownLetsSlowRequestFinish) {
  auto os = std::make_shared<SlowStatusOS>();
  Config cfg = BaseConfig();
  cfg.Privileged = os;
  Start(std::move(cfg));
  auto slow = std::async(std::launch::async, [this] { return Call("GET", "/api/v1/status", Bearer()); });
  // Shutdown may begin only once the request is inside the seam; otherwise it could win the race
  // and there would be no request to wait for.
  os->entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [this] { return srv_->Shutdown(Context::Background()); });
  // Serve returns as soon as the shutdown begins, not when it ends. Taking the result here empties
  // serving_, which is why TearDown checks valid() before asking for it again.
  EXPECT_TRUE(WaitServe().has_value());
  // A wait of zero only polls: timeout means Shutdown is still running, held up by the unfinished
  // request.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  os->release.set_value();
  auto r = slow.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The seam's "not implemented" as an ordinary reply, which shows the request was answered and
  // not cut off.
  EXPECT_EQ(r->status, 501);
  EXPECT_TRUE(shutdown.get().has_value());
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
}

TEST_F(ServiceTest, CloseRemovesTokenFile) {
  Start();
  EXPECT_TRUE(srv_->Close().has_value());
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
}

TEST_F(ServiceTest, BusyPortFailsStartAndRemovesTokenFile) {
  // Listens on a free port and holds it for as long as `taken` lives, so the service is certain to
  // find that port occupied.
  auto taken = http::Server::Listen({}, [](const http::Request&, http::Response&) {});
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  Config cfg = BaseConfig();
  cfg.Port = (*taken)->Port();
  auto s = Server::New(std::move(cfg));
  ASSERT_FALSE(s.has_value());
  // Only the beginning is compared, because the reason that follows comes from the operating
  // system.
  EXPECT_THAT(s.error().message(), StartsWith(fmt::format("service: не удалось занять 127.0.0.1:{}: привязка: ",
                                                          (*taken)->Port())));
  // The failed start must clean up after itself: srv_ stays empty, so TearDown closes nothing.
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
  EXPECT_THAT(Log(), Not(HasSubstr("файл токена не удалён")));
}

TEST_F(ServiceTest, StateFailMapsSeamErrors) {
  const Error wrapped = Error::wrap("сценарий", oslayer::ErrNotImplemented);
  // Its inner text plays the part of script output that must not get into the log by way of a
  // failed call.
  const Error called = Error::wrap("статус защиты", Error("секретный вывод скрипта"));
  // A parse failure as ReadSeam makes it: the parser's message, identified by the sentinel.
  const Error unparsed = Error::withCause(called.message(), ErrUnexpectedFormat);
  struct Case {
    const char* name;
    Error err;
    int status;
    const char* body;
    const char* log;  // nullptr: nothing logged
  } cases[] = {
      {"not implemented, wrapped", wrapped, 501,
       "{\"error\":\"статус защиты: на вашем компьютере брельт пока не умеет это узнавать; на защиту это не влияет "
       "— это появится после обновления брельта\"}\n",
       nullptr},
      {"format", unparsed, 502, "{\"error\":\"статус защиты: неожиданный формат вывода скрипта\"}\n",
       "level=WARN msg=\"неожиданный формат вывода\" what=\"статус защиты\" err=\"статус защиты: секретный вывод "
       "скрипта\""},
      {"call", called, 502, "{\"error\":\"статус защиты: не удалось получить\"}\n",
       "level=WARN msg=\"не удалось получить\" what=\"статус защиты\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must see its own lines only; the startup-free log also lets "nothing logged" be
    // compared with an empty string.
    ClearLog();
    http::Response res = stateFail(Logger(), "статус защиты", c.err);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
    if (c.log) {
      EXPECT_THAT(Log(), HasSubstr(c.log));
    } else {
      EXPECT_EQ(Log(), "");
    }
  }
  // The table matches only the beginning of the "call" line and could not notice text after it.
  // This run checks the whole log for the inner text.
  ClearLog();
  (void)stateFail(Logger(), "ключ", called);
  EXPECT_THAT(Log(), Not(HasSubstr("секретный")));
}

TEST_F(ServiceTest, WriteJSONIsCompactCanonicalWithLineBreak) {
  http::Response res;
  writeJSON(res, 418, [](json::Writer& w) {
    w.beginObject().member("a", "<b>&").member("n", int64_t{1}).endObject();
  });
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.body, "{\"a\":\"\\u003cb\\u003e\\u0026\",\"n\":1}\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ServiceTest, RecordEventWithoutRecorderDoesNothing) {
  // A default-made Recorder has no journal behind it; the event is dropped without a warning.
  EventLog{logs::Recorder(), Logger()}.recordEvent(logs::New("heal", "проверка"));
  EXPECT_EQ(Log().find("журнал"), std::string::npos);
}

TEST_F(ServiceTest, RecordEventAppendsAndWarnsWhenTheJournalFails) {
  const auto journal = Dir() / "journal";
  auto rec = logs::NewRecorder(journal, {});
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  const EventLog events{*rec, Logger()};

  events.recordEvent(logs::New("heal", "первое"));
  auto files = rec->spool()->Files();
  ASSERT_TRUE(files.has_value());
  // The first event creates the journal's only file, whose path is used further down to provoke a
  // failure.
  ASSERT_EQ(files->size(), 1u);
  auto line = platform::ReadFile(files->front());
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, HasSubstr("\"kind\":\"heal\",\"msg\":\"первое\""));
  EXPECT_EQ(Log().find("журнал"), std::string::npos);

  // A folder where the journal file should be makes the append fail.
  std::filesystem::remove(files->front());
  std::filesystem::create_directory(files->front());
  events.recordEvent(logs::New("lock", "второе"));
  // The failure is looked for in the log because that is where recordEvent reports it; the test
  // gets no error back.
  EXPECT_THAT(Log(), HasSubstr("level=WARN msg=\"событие в журнал не записано\" kind=lock"));
}

TEST(ServiceNew, RequiresSeam) {
  // No fixture is needed: the missing seam is refused before a server exists.
  auto s = Server::New(Config{});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "service: не задана связь с системой (Privileged)");
}

TEST_F(ServiceTest, BusyPortFailsAndRemovesTokenFile) {
  auto other = http::Server::Listen({}, [](const http::Request&, http::Response&) {});
  ASSERT_TRUE(other.has_value());
  Config cfg = BaseConfig();
  cfg.Port = (*other)->Port();
  auto s = Server::New(std::move(cfg));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(),
              StartsWith("service: не удалось занять 127.0.0.1:" + std::to_string((*other)->Port()) + ": привязка: "));
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
}

TEST_F(ServiceTest, TokenFileStepsFailWithTheirOwnWords) {
  // A plain file where the folder should be, and a folder where the file should be.
  const auto blocker = Dir() / "blocker";
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // first case runs.
  std::ofstream(blocker) << "x";
  const auto folderAsFile = Dir() / "taken";
  std::filesystem::create_directories(folderAsFile);
  struct Case {
    std::filesystem::path path;
    const char* prefix;
  } cases[] = {
      {blocker / "vpn-brelt" / "service-token", "service: каталог токена: "},
      {folderAsFile, "service: файл токена: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Config cfg = BaseConfig();
    cfg.TokenPath = c.path;
    auto s = Server::New(std::move(cfg));
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), StartsWith(c.prefix));
  }
}

TEST_F(ServiceTest, ClosedCommandChannelIsLoggedAndStartupGoesOn) {
  // BaseConfig sets no command channel, and the one the service makes by itself is closed. Start
  // asserts that the server was built all the same.
  Start();
  EXPECT_THAT(Log(), HasSubstr("level=WARN msg=\"командный канал закрыт (нет корня доверия)\" "
                               "err=\"команда: публичный ключ проверки не вшит (канал закрыт)\""));
}

}  // namespace
}  // namespace brelt::service
