// The feature parts' routes over HTTP: the captive portal with a test seam,
// the routing exceptions with and without a store, the devices route without
// a manager and the journal's status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exceptions/manager.h"
#include "logs/recorder.h"
#include "service_fixture.h"
#include "unit/exceptions/memory_store.h"

namespace brelt::service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ServiceFixture;

// The redirect makes the decision "captive". The gateway and portal addresses come back, in this
// order, as the "allowed" list once the gap is opened.
constexpr std::string_view kPortalProbe =
    "CAPTIVE-ПРОБА v1 код=302\n"
    "редирект http://login.hotel.example:8080/start\n"
    "шлюз 192.168.1.1\n"
    "портал-ip 203.0.113.7\n";

// A seam that answers the captive probe and records the gap and the lock.
class CaptiveOS : public oslayer::NotImpl {
 public:
  // Built on NotImpl, so calls not overridden here keep its answers and only the captive portal's
  // three calls work.
  CaptiveOS() : NotImpl("windows") {}
  Result<std::string> CaptiveProbe(const Context&) override { return std::string(kPortalProbe); }
  ::brelt::Status OpenGap(const Context&, const oslayer::GapSpec&) override {
    // Only counted: no rule on the machine changes. The spec is not looked at; the test checks the
    // allowed addresses in the response instead.
    ++gaps;
    return Ok();
  }
  ::brelt::Status ApplyLock(const Context&) override {
    ++locks;
    return Ok();
  }
  // Plain counters, read by the test after the response to the request that raises them.
  int gaps = 0;
  int locks = 0;
};

using MemoryStore = ::brelt::testing::MemoryExceptionsStore;

class FeatureRoutesTest : public ServiceFixture {
 protected:
  // Gives back transport failures as an error, so tests check has_value() before they look at the
  // status.
  Result<http::ClientResponse> Send(const std::string& method, const std::string& target, std::string body = "") {
    http::Client c(std::chrono::seconds(20));
    http::ClientRequest req;
    req.method = method;
    req.host = srv_->Addr();
    req.target = target;
    req.headers = Bearer();
    req.body = std::move(body);
    return c.Do(Context::Background(), req);
  }

  // The journal lies in the fixture's own folder. If it cannot be made, the check fails here and
  // the caller gets an empty Recorder instead of an exception from a missing value.
  logs::Recorder Recorder() {
    auto rec = logs::NewRecorder(Dir() / "logs", {});
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(logs::Recorder());
  }

  // The messages of the journal's events of `kind`, in order.
  static std::vector<std::string> Journal(const logs::Recorder& rec, std::string_view kind) {
    std::vector<std::string> out;
    // Reads back what the recorder has written to disk, one JSON object per line, so the tests
    // check the stored journal and not a copy in memory.
    auto files = rec.spool()->Files();
    EXPECT_TRUE(files.has_value());
    for (const auto& f : files.value_or(std::vector<std::filesystem::path>{})) {
      const std::string text = brelt::testing::ReadFile(f);
      for (std::string_view line : strings::Split(text, '\n')) {
        // A file that ends in a newline gives an empty last piece, which is not an event.
        if (line.empty()) continue;
        auto v = json::Parse(line);
        EXPECT_TRUE(v.has_value());
        // A line that does not parse fails the test but does not stop the reading, so the
        // remaining messages still show in the comparison.
        if (!v.has_value()) continue;
        const auto& o = v->as_object();
        if (o.at("kind").as_string() == kind) out.emplace_back(o.at("msg").as_string());
      }
    }
    return out;
  }

  // An empty store in memory with a base list of one network. The manager needs the base list even
  // for reading, as ExceptionsStoreFailureIsLoggedAnd502 shows, so it cannot be left out.
  static std::shared_ptr<exceptions::Manager> WithStore() {
    return std::make_shared<exceptions::Manager>(std::make_unique<MemoryStore>(),
                                                 [] { return Result<std::string>(std::string("1.0.0.0/8\n")); });
  }
};

TEST_F(FeatureRoutesTest, CaptiveOpensAndClosesTheGapThroughTheSeam) {
  // Kept in a variable of its own, because cfg takes a share and is moved away while the counters
  // are still needed.
  auto os = std::make_shared<CaptiveOS>();
  Config cfg = BaseConfig();
  cfg.Privileged = os;
  Start(std::move(cfg));

  // The check only reports: it finds the portal but leaves the gap closed.
  auto check = Send("GET", "/api/v1/captive");
  ASSERT_TRUE(check.has_value()) << check.error().message();
  EXPECT_EQ(check->status, 200);
  EXPECT_EQ(check->headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(check->body, StartsWith(R"({"decision":"captive",)"));
  EXPECT_THAT(check->body, HasSubstr(R"("gap_open":false)"));

  auto open = Send("POST", "/api/v1/captive/open");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->status, 200) << open->body;
  EXPECT_THAT(open->body, HasSubstr(R"("gap_open":true,"until":")"));
  // Both addresses come from the probe's answer, gateway first; the request itself names none.
  EXPECT_THAT(open->body, HasSubstr(R"(","allowed":["192.168.1.1","203.0.113.7"])"));
  EXPECT_EQ(os->gaps, 1);
  // Kept beside the token, in the per-user folder, while the gap is open.
  const std::filesystem::path state = TokenPath().parent_path() / "captive-gap.json";
  EXPECT_TRUE(std::filesystem::exists(state));

  auto close = Send("POST", "/api/v1/captive/close");
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->status, 200) << close->body;
  EXPECT_THAT(close->body, HasSubstr(R"("gap_open":false)"));
  // Closing puts the lock back through the seam. The count is 1 for the whole test, so opening
  // must not have applied it as well.
  EXPECT_EQ(os->locks, 1);
  // The file exists only while the gap is open; left behind, it would still describe a gap that
  // has been closed.
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST_F(FeatureRoutesTest, CaptiveOpenWithoutTheSeamAnswers501) {
  // Started with the fixture's defaults, without CaptiveOS, so opening is refused as not
  // implemented instead of being reported as done.
  Start();
  auto open = Send("POST", "/api/v1/captive/open");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->status, 501);
  EXPECT_THAT(open->body, StartsWith(R"({"error":"captive: на этом компьютере брельт пока не умеет открывать щель)"));
}

TEST_F(FeatureRoutesTest, ExceptionsWithoutAStoreAnswer501OnEveryRouteButUnreadableBodies) {
  Start();  // no manager configured
  const std::string noStore = "{\"error\":\"хранилище исключений на сервере клиента не настроено\"}\n";
  const std::string badRequest = "{\"error\":\"некорректный запрос\"}\n";
  struct Case {
    std::string method, target, body, want;
    int status;
  };
  // The rows fix the order of the checks: first the body must be readable, then the input valid,
  // and only then does the absent store give 501. Reset takes no input, so even "not json" gets as
  // far as the store. The row with 5000 spaces is valid JSON and is refused for its length alone.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/exceptions", "", noStore, 501},
      {"POST", "/api/v1/exceptions", R"({"target":"example.com","direction":"direct"})", noStore, 501},
      {"DELETE", "/api/v1/exceptions", R"({"target":"example.com"})", noStore, 501},
      {"POST", "/api/v1/exceptions/reset", "", noStore, 501},
      {"POST", "/api/v1/exceptions/reset", "not json", noStore, 501},  // the body is ignored
      {"POST", "/api/v1/exceptions", "", badRequest, 400},
      {"POST", "/api/v1/exceptions", "{\"target\":", badRequest, 400},
      {"POST", "/api/v1/exceptions", "not json", badRequest, 400},
      {"DELETE", "/api/v1/exceptions", "", badRequest, 400},
      {"DELETE", "/api/v1/exceptions", R"({"target":)" + std::string(5000, ' ') + R"("a.example"})", badRequest,
       400},
      // The first value is read; what follows it is not looked at.
      {"POST", "/api/v1/exceptions", R"({"target":"example.com","direction":"direct"} trailing)", noStore, 501},
      // Input errors come before the store.
      {"POST", "/api/v1/exceptions", R"({"target":"example.com","direction":"sideways"})",
       "{\"error\":\"направление должно быть \\\"through-protection\\\" или \\\"direct\\\"\"}\n", 400},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters, so that the row with 5000 spaces does not flood the failure message.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 60));
    auto res = Send(c.method, c.target, c.body);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.want);
  }
}

TEST_F(FeatureRoutesTest, ExceptionsChangesAreJournaledAndAnsweredWithTheView) {
  logs::Recorder rec = Recorder();
  Config cfg = BaseConfig();
  cfg.Recorder = rec;
  cfg.Exceptions = WithStore();
  Start(std::move(cfg));

  // The unknown key "x" is ignored here, unlike in the WebRTC report. The name is stored in lower
  // case, so the later removal of "example.com" finds it.
  auto add = Send("POST", "/api/v1/exceptions", R"({"target":"Example.com","direction":"direct","x":1})");
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(add->status, 200) << add->body;
  EXPECT_THAT(add->body, StartsWith(R"({"revision":1,"entries":[)"));
  EXPECT_THAT(add->body, HasSubstr("example.com"));

  auto list = Send("GET", "/api/v1/exceptions");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->status, 200);
  // Reading does not raise the revision: it is still the 1 from the addition.
  EXPECT_THAT(list->body, StartsWith(R"({"revision":1,)"));

  // This refusal and the bad target below change nothing, so they must neither raise the revision
  // nor reach the journal.
  auto missing = Send("DELETE", "/api/v1/exceptions", R"({"target":"other.example"})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "{\"error\":\"такого исключения нет\"}\n");

  auto badTarget = Send("POST", "/api/v1/exceptions", R"({"target":"user@example.com","direction":"direct"})");
  ASSERT_TRUE(badTarget.has_value());
  EXPECT_EQ(badTarget->status, 400);
  EXPECT_THAT(badTarget->body, StartsWith("{\"error\":\"некорректный адрес: "));

  auto remove = Send("DELETE", "/api/v1/exceptions", R"({"target":"example.com"})");
  ASSERT_TRUE(remove.has_value());
  EXPECT_EQ(remove->status, 200) << remove->body;
  auto reset = Send("POST", "/api/v1/exceptions/reset");
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->status, 200) << reset->body;
  // Revision 3 is the addition (1), the removal (2) and the reset (3); the two refused requests in
  // between did not count.
  EXPECT_THAT(reset->body, StartsWith(R"({"revision":3,"entries":[],)"));

  // Exactly three messages in the order of the changes. The vector is compared whole, so an entry
  // for a refused request would fail it.
  EXPECT_EQ(Journal(rec, "heal"), (std::vector<std::string>{
                                       "исключения маршрутизации: запись добавлена или изменена",
                                       "исключения маршрутизации: запись удалена",
                                       "исключения маршрутизации: сброшено к стандартному",
                                   }));
}

TEST_F(FeatureRoutesTest, ExceptionsStoreFailureIsLoggedAnd502) {
  Config cfg = BaseConfig();
  // The store works and only the base list fails. The list cannot be answered without it, so even
  // a GET ends in 502, and the cause goes to the log as well as to the client.
  cfg.Exceptions = std::make_shared<exceptions::Manager>(
      std::make_unique<MemoryStore>(), [] { return Result<std::string>(Fail("файл не найден")); });
  Start(std::move(cfg));
  auto res = Send("GET", "/api/v1/exceptions");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 502);
  EXPECT_THAT(res->body, StartsWith("{\"error\":\"базовый список ru.txt: "));
  EXPECT_THAT(Log(), HasSubstr("исключения: сбой хранилища или базы"));
}

// Another desktop on the same remote folder saves before every save of ours:
// 409 with the manager's words, nothing journaled, no store failure logged.
TEST_F(FeatureRoutesTest, ExceptionsChangeLostToAnotherDesktopAnswers409) {
  logs::Recorder rec = Recorder();
  auto store = std::make_unique<MemoryStore>();
  // The hook below captures this by reference, so it must live as long as the store can still
  // save.
  int64_t rev = 0;
  // Runs before each save and puts in a document with the next revision: 1, then 2 and so on.
  // Whatever revision the manager has read is outdated by the time it saves, so trying again
  // cannot win either.
  store->beforeSave = [&rev](MemoryStore& s) {
    s.Put(R"({"schema":1,"revision":)" + std::to_string(++rev) + R"(,"entries":[]})");
  };
  Config cfg = BaseConfig();
  cfg.Recorder = rec;
  cfg.Exceptions = std::make_shared<exceptions::Manager>(
      std::move(store), [] { return Result<std::string>(std::string("1.0.0.0/8\n")); });
  Start(std::move(cfg));
  auto res = Send("POST", "/api/v1/exceptions", R"({"target":"example.com","direction":"direct"})");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body,
            "{\"error\":\"исключения тем временем изменили с другого компьютера, изменение не сохранено; "
            "обновите список и повторите\"}\n");
  // The change was not saved, so the journal must not claim it.
  EXPECT_THAT(Journal(rec, "heal"), ::testing::IsEmpty());
  // Losing to another desktop is an ordinary outcome for the user to repeat, not a fault of the
  // store, hence no failure line.
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("исключения: сбой хранилища или базы")));
}

TEST_F(FeatureRoutesTest, DevicesWithoutAManagerAnswer501) {
  Start();
  // No devices manager is configured, so the request is refused before a key is made. The refusal
  // has no Cache-Control header; only the start of the error text is fixed.
  auto res = Send("POST", "/api/v1/devices");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 501);
  EXPECT_THAT(res->body, StartsWith("{\"error\":"));
  EXPECT_EQ(res->headers.Get("Cache-Control"), "");
}

// The window asks before the click whether adding a device can work here.
TEST_F(FeatureRoutesTest, DevicesSayWhetherTheyCanWorkHere) {
  Start();
  auto res = Send("GET", "/api/v1/devices");
  ASSERT_TRUE(res.has_value());
  // The same missing manager that makes the POST a 501 is a normal answer here: 200 with
  // "available":false, the reason and what to do next, which the window can show as they stand.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            "{\"available\":false,\"reason\":\"на этом компьютере не настроен доступ к вашему серверу для новых "
            "ключей\",\"next\":\"попросите оператора настроить его (ключ ssh и настройки брельта) или создать ключ "
            "для телефона у себя\"}\n");
}

TEST_F(FeatureRoutesTest, LogsStatusAnswersTheJournalsState) {
  Config cfg = BaseConfig();
  // A new journal with default options: no files wait and no shipping is set up, which the last
  // two checks expect. The value of last_event is left open.
  cfg.Recorder = Recorder();
  Start(std::move(cfg));
  auto res = Send("GET", "/api/v1/logs-status");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_THAT(res->body, StartsWith(R"({"last_event":)"));
  EXPECT_THAT(res->body, HasSubstr(R"("pending_files":0)"));
  EXPECT_THAT(res->body, HasSubstr(R"("ship_configured":false)"));
}

}  // namespace
}  // namespace brelt::service
