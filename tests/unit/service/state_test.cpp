// The state routes over HTTP, against a seam that answers from canned
// outputs and a dial function that records where it was asked to connect.
// The service's clock is the test's: readings age only when the test says
// so, and a case that changes the seam's answers asks for a fresh reading
// ("?fresh=1" once the kept ones are older than 30 seconds).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/base64.h"
#include "http/server.h"
#include "keyqr/keyqr.h"
#include "oslayer/windows_os.h"
#include "service_fixture.h"

namespace brelt::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServiceFixture;

// The four lines the protect status is parsed from, all with their good values. Cases change one
// of them or leave one out to see how the reply follows.
constexpr const char* kAllOn =
    "флаг: включена\n"
    "pf: работает\n"
    "правила: загружены\n"
    "главный набор pf: якорь com.apple/* на месте\n";
constexpr const char* kServerConf = "SERVER_IP=203.0.113.7\nENTRY_PORT=8443\n";
constexpr const char* kVlessOne = "vless://id@203.0.113.7:8443?security=reality&sni=example.com#one";
constexpr const char* kVlessTwo = "vless://id2@203.0.113.7:8443#two";
constexpr const char* kGreenNoChecks = "Самопроверка drumla, режим: offline\nИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (0 проверок)\n";

std::string happLink(std::string_view profileJSON) {
  return "happ://routing/onadd/" + crypto::Base64Encode(profileJSON);
}

// Mixes line endings and puts an empty line between the happ link and the vless links, so the
// parser has to cope with both.
std::string subscriptionText(const std::string& happ) {
  return happ + "\r\n\n" + kVlessOne + "\n" + kVlessTwo + "\n";
}

// What the fake seam answers; a test may hook the self-test or the protect
// status to hold it running.
struct Canned {
  // The defaults describe a healthy machine: the external address equals SERVER_IP, which is what
  // makes the status say "connected". A case starts from these and changes only what it is about.
  Result<std::string> protect = kAllOn;
  Result<std::string> external = "203.0.113.7\n";
  Result<std::string> conf = kServerConf;
  Result<std::string> sub = subscriptionText(happLink(R"({"Name":"Дом","Extra":1})"));
  Result<oslayer::SelfTestRun> selftest = oslayer::SelfTestRun{kGreenNoChecks, 0};
  Result<oslayer::LockState> lock = oslayer::LockState{true, "защита: включена"};
  std::function<void(const Context&)> onSelfTest;
  std::function<void(const Context&)> onProtect;
};

// Answers the state operations from Canned; everything else is not
// implemented.
class StateOS : public oslayer::NotImpl {
 public:
  StateOS() : NotImpl("windows") {}

  // The change runs with the mutex held, so it must not call back into the seam or into Set; the
  // mutex is not recursive and the call would block forever.
  void Set(const std::function<void(Canned&)>& change) {
    std::lock_guard lock(mu_);
    change(out_);
  }

  Result<std::string> ProtectStatus(const Context& ctx) override {
    // Counted before the hook runs, so a reading that is still held already shows in the number.
    protectCalls++;
    // The hook comes from a copy and runs without the mutex, so a test can go on calling Set while
    // the reading is held. The answer is taken from a second copy afterwards and reflects changes
    // made meanwhile.
    if (auto hook = snapshot().onProtect) hook(ctx);
    return snapshot().protect;
  }
  Result<std::string> ExternalIP(const Context&) override { return snapshot().external; }
  Result<oslayer::LockState> LockStatus(const Context&) override { return snapshot().lock; }
  ::brelt::Status ApplyLock(const Context&) override {
    // Puts back the lock state alone. The canned protect text stays as the test left it, so a
    // repair does not by itself make the status look healthy.
    Set([](Canned& os) { os.lock = oslayer::LockState{true, "защита: включена"}; });
    return {};
  }
  Result<std::string> ClientConf(const Context&) override { return snapshot().conf; }
  Result<std::string> Subscription(const Context&) override { return snapshot().sub; }
  Result<oslayer::SelfTestRun> SelfTest(const Context& ctx) override {
    // One copy serves both hook and answer: a change made while the run is held affects later
    // runs, not this one.
    Canned now = snapshot();
    if (now.onSelfTest) now.onSelfTest(ctx);
    return now.selftest;
  }

  std::atomic<int> protectCalls{0};

 private:
  // Hands out a copy, so the mutex is released before any hook or slow call begins.
  Canned snapshot() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::mutex mu_;
  Canned out_;
};

// Enough for a successful connect: measuring the delay needs a connection that opens, not one that
// carries data.
class NullConn : public http::Conn {
 public:
  std::string RemoteAddr() const override { return ""; }
  void Close() override {}
};

// Records every address asked for; refuses them all when told to.
struct DialRecord {
  std::mutex mu;
  std::vector<std::string> addresses;
  bool refuse = false;

  DialFunc Func() {
    // The function keeps a pointer to this record, so the record must outlive the server that uses
    // it; the fixture closes the server in TearDown, before its members go away.
    return [this](const Context&, std::string_view network, std::string_view address)
               -> Result<std::unique_ptr<http::Conn>> {
      std::lock_guard lock(mu);
      // Written down before the refusal, so refused attempts are counted as well.
      addresses.push_back(std::string(network) + " " + std::string(address));
      if (refuse) return Fail("соединение tcp: Connection refused");
      return std::make_unique<NullConn>();
    };
  }
};

class StateTest : public ServiceFixture {
 protected:
  // The fake seam and the test's clock; `dial` false keeps the service's own
  // TCP dialer.
  Config FakeConfig(bool dial = true) {
    Config cfg = BaseConfig();
    cfg.Privileged = os_;
    if (dial) cfg.Dial = dial_.Func();
    // Read on the server's threads while the test moves it, hence the atomic count of ticks behind
    // it.
    cfg.Clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now_.load())); };
    return cfg;
  }
  void StartFake() { Start(FakeConfig()); }

  void Advance(std::chrono::steady_clock::duration by) { now_ += by.count(); }

  http::ClientResponse Get(const std::string& path) {
    auto r = Call("GET", path, Bearer());
    // A failed call is reported here and an empty response returned, so the caller's own checks go
    // on without touching a missing value.
    EXPECT_TRUE(r.has_value()) << path << ": " << r.error().message();
    return r.has_value() ? *r : http::ClientResponse{};
  }

  // `path` answered from readings made after the seam's answers last changed.
  http::ClientResponse GetFresh(const std::string& path) {
    // One second past the 30 during which kept readings still answer. Without the step "?fresh=1"
    // would be served from the readings of the previous case.
    Advance(31s);
    return Get(path + "?fresh=1");
  }

  std::vector<std::string> Dialed() {
    // The dial function appends from the server's threads, so the list is copied under its mutex.
    std::lock_guard lock(dial_.mu);
    return dial_.addresses;
  }

  std::shared_ptr<StateOS> os_ = std::make_shared<StateOS>();
  DialRecord dial_;
  // Starts an hour in and moves only through Advance, so ages in the replies are exact numbers.
  std::atomic<std::chrono::steady_clock::rep> now_{std::chrono::steady_clock::duration(1h).count()};
};

// The delay is whatever the clock gave, the moment of a reading whatever the
// wall clock said; the rest of the body is exact.
std::string maskTimes(const std::string& body) {
  // Only digits are masked. A delay of null stays visible, so the expected bodies still tell a
  // measured delay from a missing one.
  std::string out = std::regex_replace(body, std::regex(R"("latency_ms":\d+)"), R"("latency_ms":N)");
  return std::regex_replace(out, std::regex(R"("observed_at":"[0-9T:.Z-]+")"), R"("observed_at":T)");
}

// The members every state reply ends with: its readings' moment and age.
constexpr const char* kNow = R"("observed_at":T,"age_seconds":0)";

// A prefix ending in a comma, to be continued by each case. The table shows that the two summary
// flags differ: with the flag off "protected" is false and "lock" true, with the anchor missing it
// is the other way round, and with the rules not loaded both are false.
constexpr const char* kProtectionAllOn =
    R"({"protected":true,"lock":true,"protection":{"enabled":true,"pf_running":true,"rules_loaded":true,"main_anchor":true},)";

// Once the protect status is known the reply is 200. A failing external address, vpn.conf or
// connect turns its own member into null and adds a note, where a failing protect status would
// fail the whole request.
TEST_F(StateTest, StatusDegradesToNotesInsteadOfFailing) {
  struct Case {
    const char* name;
    std::function<void(Canned&)> change;
    bool refuse;
    std::string body;   // without the readings' moment and the watchdog's pass
    std::string dialed;  // empty: no connect
  } cases[] = {
      {"all good", {}, false,
       std::string(kProtectionAllOn) +
           R"("connection":{"connected":true,"external_ip":"203.0.113.7"},"server":{"ip":"203.0.113.7","port":8443},"latency_ms":N})",
       "tcp 203.0.113.7:8443"},
      {"external address fails", [](Canned& os) { os.external = Fail("curl: таймаут"); }, false,
       std::string(kProtectionAllOn) +
           R"("connection":{"connected":null},"server":{"ip":"203.0.113.7","port":8443},"latency_ms":N,"notes":["внешний адрес недоступен"]})",
       "tcp 203.0.113.7:8443"},
      {"external address garbled", [](Canned& os) { os.external = "203.0.113.7 203.0.113.8"; }, false,
       std::string(kProtectionAllOn) +
           R"("connection":{"connected":null},"server":{"ip":"203.0.113.7","port":8443},"latency_ms":N,"notes":["внешний адрес: неожиданный ответ"]})",
       "tcp 203.0.113.7:8443"},
      {"traffic leaves elsewhere", [](Canned& os) { os.external = "198.51.100.1"; }, false,
       std::string(kProtectionAllOn) +
           R"("connection":{"connected":false,"external_ip":"198.51.100.1"},"server":{"ip":"203.0.113.7","port":8443},"latency_ms":N})",
       "tcp 203.0.113.7:8443"},
      {"vpn.conf unreadable", [](Canned& os) { os.conf = Fail("нет файла"); }, false,
       std::string(kProtectionAllOn) +
           R"("connection":{"connected":null,"external_ip":"203.0.113.7"},"server":null,"latency_ms":null,"notes":["vpn.conf недоступен: сервер и задержка неизвестны"]})",
       ""},
      {"vpn.conf garbled, rules not loaded",
       [](Canned& os) {
         os.conf = "SERVER_IP=сервер\n";
         os.protect = "флаг: включена\npf: работает\nправила: НЕ загружены\nглавный набор pf: якорь com.apple/* на месте\n";
       },
       false,
       R"({"protected":false,"lock":false,"protection":{"enabled":true,"pf_running":true,"rules_loaded":false,"main_anchor":true},)"
       R"("connection":{"connected":null,"external_ip":"203.0.113.7"},"server":null,"latency_ms":null,"notes":["vpn.conf: неожиданный формат"]})",
       ""},
      {"server refuses, flag off",
       [](Canned& os) {
         os.protect = "флаг: выключена\npf: работает\nправила: загружены\nглавный набор pf: якорь com.apple/* на месте\n";
       },
       true,
       R"({"protected":false,"lock":true,"protection":{"enabled":false,"pf_running":true,"rules_loaded":true,"main_anchor":true},)"
       R"("connection":{"connected":true,"external_ip":"203.0.113.7"},"server":{"ip":"203.0.113.7","port":8443},"latency_ms":null,"notes":["задержка не измерена: сервер не ответил"]})",
       "tcp 203.0.113.7:8443"},
      {"IPv6 server on the default port",
       [](Canned& os) {
         // Checks several spellings at once: an "export" prefix, quotes, capital hex digits and no
         // port, which falls back to 443. The external address below is written differently yet
         // counts as the same server, because both are brought to one form before they are
         // compared.
         os.conf = "export SERVER_IP=\"2001:DB8::1\"\n";
         os.external = "2001:db8:0:0::1\n";
       },
       false,
       std::string(kProtectionAllOn) +
           R"("connection":{"connected":true,"external_ip":"2001:db8::1"},"server":{"ip":"2001:db8::1","port":443},"latency_ms":N})",
       "tcp [2001:db8::1]:443"},
      {"only the lock known, anchor missing",
       [](Canned& os) {
         // Even "not implemented" is only a note for these two parts; it does not turn the status
         // into a 501.
         os.external = Fail(oslayer::ErrNotImplemented);
         os.conf = Fail(oslayer::ErrNotImplemented);
         os.protect =
             "флаг: включена\npf: работает\nправила: загружены\n"
             "главный набор pf: якоря com.apple/* НЕТ, наши правила не действуют\n";
       },
       false,
       R"({"protected":true,"lock":false,"protection":{"enabled":true,"pf_running":true,"rules_loaded":true,"main_anchor":false},)"
       R"("connection":{"connected":null},"server":null,"latency_ms":null,)"
       R"("notes":["внешний адрес недоступен","vpn.conf недоступен: сервер и задержка неизвестны"]})",
       ""},
  };
  StartFake();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_->Set([&c](Canned& os) {
      // Resets to the defaults first, so nothing from the previous case carries over.
      os = Canned();
      if (c.change) c.change(os);
    });
    {
      std::lock_guard lock(dial_.mu);
      // Cleared before the request, so the list compared below holds this case's connects only.
      dial_.addresses.clear();
      dial_.refuse = c.refuse;
    }
    http::ClientResponse r = GetFresh("/api/v1/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // Drops the closing brace of the case's body and adds the common ending. So
    // {...,"latency_ms":N} becomes
    // {...,"latency_ms":N,"observed_at":T,"age_seconds":0,"watchdog":null} with a line break.
    EXPECT_EQ(maskTimes(r.body), c.body.substr(0, c.body.size() - 1) + "," + kNow + R"(,"watchdog":null})" + "\n");
    // The delay is the median of five connects, one after another.
    EXPECT_EQ(Dialed(), c.dialed.empty() ? std::vector<std::string>{} : std::vector<std::string>(5, c.dialed));
  }
}

TEST_F(StateTest, StatusAnswersAtOnceFromKeptReadingsWhileNewOnesRun) {
  StartFake();
  // Nothing is kept yet, so this first request has to wait for the readings to be made.
  http::ClientResponse first = Get("/api/v1/status");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(maskTimes(first.body),
            std::string(kProtectionAllOn) +
                R"("connection":{"connected":true,"external_ip":"203.0.113.7"},"server":{"ip":"203.0.113.7","port":8443},)"
                R"("latency_ms":N,)" + kNow + R"(,"watchdog":null})" + "\n");
  EXPECT_EQ(os_->protectCalls.load(), 1);

  // Within 30 seconds the kept readings answer and nothing is asked again.
  Advance(29s);
  EXPECT_THAT(Get("/api/v1/status").body, HasSubstr(R"("age_seconds":29,)"));
  EXPECT_EQ(os_->protectCalls.load(), 1);

  // Older: the kept readings still answer at once, while the new protect
  // status is held in the seam.
  auto hold = std::make_shared<testing::HeldCall>();
  hold->arm();
  // The hook owns a share of the hold, so it stays valid for as long as the seam keeps the hook.
  os_->Set([hold](Canned& os) {
    os.onProtect = [hold](const Context& ctx) { hold->enter(ctx); };
    os.protect = "флаг: выключена\npf: работает\nправила: загружены\nглавный набор pf: якорь com.apple/* на месте\n";
  });
  // 29 and 16 seconds make the age of 45 expected below, which is past the limit of 30.
  Advance(16s);
  for (int i = 0; i < 2; ++i) {
    http::ClientResponse stale = Get("/api/v1/status");
    EXPECT_EQ(stale.status, 200);
    EXPECT_THAT(stale.body, HasSubstr(kProtectionAllOn));
    EXPECT_THAT(stale.body, HasSubstr(R"("age_seconds":45,)"));
    // Makes sure the new reading is inside the seam before the next request and before the count.
    // The first request starts that reading; the second finds it running and must not start
    // another.
    ASSERT_TRUE(hold->waitStarted());
  }
  EXPECT_EQ(os_->protectCalls.load(), 2) << "one reading at a time";

  // Whoever wants it fresh waits for the running reading.
  auto fresh = std::async(std::launch::async, [this] { return Get("/api/v1/status?fresh=1"); });
  // The waiting request may reach the service before or after this release. If it comes late, the
  // readings just made have age 0 and still answer it, so the count below stays at 2 in either
  // order.
  hold->release();
  http::ClientResponse now = fresh.get();
  // The flag is now off but the rules are loaded, so "protected" is false and "lock" true. This is
  // the answer set while the old readings were still being served.
  EXPECT_THAT(now.body, HasSubstr(R"({"protected":false,"lock":true,)"));
  EXPECT_THAT(now.body, HasSubstr(R"("age_seconds":0,)"));
  EXPECT_EQ(os_->protectCalls.load(), 2);
}

TEST_F(StateTest, WatchdogPassesAreKeptAndARepairReadsTheStateAgain) {
  StartFake();
  EXPECT_THAT(Get("/api/v1/status").body, HasSubstr(R"(,"watchdog":null})"));

  // A pass that finds the lock in place (Happ's state is not told here) is
  // kept with its age.
  srv_->HealOnce(Context::Background());
  Advance(5s);
  EXPECT_THAT(maskTimes(Get("/api/v1/status").body),
              HasSubstr(R"("watchdog":{"changed":false,"failed":false,"steps":[{"name":"lock","changed":false,)"
                        R"("gated":false},{"name":"tunnel","changed":false,"gated":true}],"observed_at":T,)"
                        R"("age_seconds":5}})"));
  // A pass that changed nothing leaves the kept readings valid, so the protect status was not
  // asked for again.
  EXPECT_EQ(os_->protectCalls.load(), 1);

  // The lock went missing and the watchdog put it back: the readings are
  // made again, though the kept ones are only 5 seconds old.
  os_->Set([](Canned& os) {
    // The missing lock makes the watchdog call ApplyLock, which sets only the lock state. The
    // protect text set next to it stays different from the first reading, so a reply with
    // "rules_loaded":false proves a new reading was made.
    os.lock = oslayer::LockState{false, "защита: выключена"};
    os.protect = "флаг: включена\npf: работает\nправила: НЕ загружены\nглавный набор pf: якорь com.apple/* на месте\n";
  });
  heal::Pass pass = srv_->HealOnce(Context::Background());
  ASSERT_TRUE(pass.changed);
  http::ClientResponse after = Get("/api/v1/status?fresh=1");
  EXPECT_THAT(after.body, HasSubstr(R"("rules_loaded":false,)"));
  EXPECT_THAT(maskTimes(after.body),
              HasSubstr(R"("watchdog":{"changed":true,"failed":false,"steps":[{"name":"lock","changed":true,)"));
  EXPECT_EQ(os_->protectCalls.load(), 2);
}

TEST_F(StateTest, StatusTimesARealConnectAndNotesARefusedOne) {
  Start(FakeConfig(/*dial=*/false));

  // The service's own port stands in for a reachable server.
  const std::string port = srv_->Addr().substr(srv_->Addr().rfind(':') + 1);
  os_->Set([&port](Canned& os) {
    os.external = "127.0.0.1";
    os.conf = "SERVER_IP=127.0.0.1\nENTRY_PORT=" + port + "\n";
  });
  http::ClientResponse up = GetFresh("/api/v1/status");
  EXPECT_EQ(up.status, 200);
  // The delay must be a number directly followed by the moment of the reading, with nothing in
  // between.
  EXPECT_TRUE(std::regex_search(up.body, std::regex(R"("latency_ms":\d+,"observed_at")"))) << up.body;
  EXPECT_THAT(up.body, Not(HasSubstr("notes")));

  // Taking a free port and giving it up again yields one where nobody listens, so the connect is
  // refused at once and does not run into a timeout. The port has to be read before the server is
  // destroyed.
  auto closed = http::Server::Listen(http::ServerOptions{}, [](const http::Request&, http::Response&) {});
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  const int closedPort = (*closed)->Port();
  closed->reset();
  os_->Set([closedPort](Canned& os) { os.conf = "SERVER_IP=127.0.0.1\nENTRY_PORT=" + std::to_string(closedPort); });
  http::ClientResponse down = GetFresh("/api/v1/status");
  EXPECT_EQ(down.status, 200);
  EXPECT_THAT(down.body, HasSubstr(R"("latency_ms":null,"notes":["задержка не измерена: сервер не ответил"],)"));
}

// Where a request depends on a single reading, its failure decides the status: 502 when the call
// fails or its output cannot be parsed, 501 when the platform lacks the operation, even if that
// error is wrapped.
TEST_F(StateTest, SeamFailuresGoThroughStateFail) {
  struct Case {
    const char* name;
    const char* path;
    std::function<void(Canned&)> change;
    int status;
    std::string body;
    std::string log;  // empty: nothing logged but the request line
  } cases[] = {
      {"protect-status line missing", "/api/v1/status",
       [](Canned& os) { os.protect = "флаг: включена\npf: работает\nправила: загружены\n"; }, 502,
       R"({"error":"статус защиты: неожиданный формат вывода скрипта"})",
       R"(level=WARN msg="неожиданный формат вывода" what="статус защиты" err="protect.sh status: нет строки \"главный набор pf:\")"},
      {"protect-status value unknown", "/api/v1/status",
       [](Canned& os) { os.protect = std::string("флаг: может быть\n") + kAllOn; }, 502,
       R"({"error":"статус защиты: неожиданный формат вывода скрипта"})",
       R"(err="protect.sh status: неизвестное значение в строке \"флаг: может быть\"")"},
      {"protect-status call fails", "/api/v1/status", [](Canned& os) { os.protect = Fail("секрет в выводе"); }, 502,
       R"({"error":"статус защиты: не удалось получить"})", R"(level=WARN msg="не удалось получить" what="статус защиты")"},
      {"external address call fails", "/api/v1/ip", [](Canned& os) { os.external = Fail("секрет в выводе"); }, 502,
       R"({"error":"внешний адрес: не удалось получить"})", R"(msg="не удалось получить" what="внешний адрес")"},
      {"external address garbled", "/api/v1/ip", [](Canned& os) { os.external = "<html>"; }, 502,
       R"({"error":"внешний адрес: неожиданный формат вывода скрипта"})",
       R"(what="внешний адрес" err="внешний адрес: ответ не похож на IP-адрес")"},
      {"external address wrapped not-implemented", "/api/v1/ip",
       [](Canned& os) { os.external = Fail(Error::wrap("обёртка", oslayer::ErrNotImplemented)); }, 501,
       R"j({"error":"внешний адрес: на вашем компьютере брельт пока не умеет это узнавать; на защиту это не влияет — )j"
       R"j(это появится после обновления брельта"})j",
       ""},
      {"key: subscription call fails", "/api/v1/key", [](Canned& os) { os.sub = Fail("секрет в выводе"); }, 502,
       R"({"error":"ключ: не удалось получить"})", R"(msg="не удалось получить" what=ключ)"},
      {"key: subscription garbled", "/api/v1/key", [](Canned& os) { os.sub = "vless://only"; }, 502,
       R"({"error":"ключ: неожиданный формат вывода скрипта"})", R"(what=ключ err="подписка: первая строка не happ)"},
      {"qr: subscription call fails", "/api/v1/key/qr.png", [](Canned& os) { os.sub = Fail("секрет в выводе"); }, 502,
       R"({"error":"ключ: не удалось получить"})", R"(msg="не удалось получить" what=ключ)"},
      {"qr: subscription without vless", "/api/v1/key/qr.png",
       [](Canned& os) { os.sub = happLink(R"({"Name":"Дом"})") + "\n\n"; }, 502,
       R"({"error":"ключ: неожиданный формат вывода скрипта"})",
       R"(err="подписка: нет ни одной vless-ссылки")"},
      {"self-test call fails", "/api/v1/selftest", [](Canned& os) { os.selftest = Fail("секрет в выводе"); }, 502,
       R"({"error":"самопроверка: не удалось получить"})", R"(msg="не удалось получить" what=самопроверка)"},
      {"self-test output garbled", "/api/v1/selftest",
       [](Canned& os) { os.selftest = oslayer::SelfTestRun{"bash: selftest.sh: No such file\n", 127}; }, 502,
       R"({"error":"самопроверка: неожиданный формат вывода скрипта"})",
       R"(what=самопроверка err="selftest.sh: нет шапки)"},
  };
  StartFake();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_->Set([&c](Canned& os) {
      os = Canned();
      c.change(os);
    });
    // Also removes the startup warning about the closed command channel, which would spoil the
    // case that expects no warning at all.
    ClearLog();
    http::ClientResponse r = GetFresh(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
    // "no-store" belongs to the successful key replies; the failures here go out without the
    // header.
    EXPECT_EQ(r.headers.Get("Cache-Control"), "");
    const std::string log = Log();
    if (c.log.empty()) {
      EXPECT_THAT(log, Not(HasSubstr("level=WARN")));
    } else {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
    // Each failing call carries this word in its error. The exact bodies above keep it out of the
    // reply, and this keeps it out of the log.
    EXPECT_THAT(log, Not(HasSubstr("секрет")));
  }
}

// A platform whose seam has none of the operations.
TEST_F(StateTest, SeamWithoutOperationsAnswers501OnEveryRoute) {
  Config cfg = BaseConfig();
  cfg.Privileged = std::make_shared<oslayer::NotImpl>("darwin");
  Start(std::move(cfg));
  // Startup logs a warning of its own, and the last check of this test allows none.
  ClearLog();
  const struct {
    const char* path;
    const char* what;
  } routes[] = {
      {"/api/v1/status", "статус защиты"}, {"/api/v1/ip", "внешний адрес"},  {"/api/v1/key", "ключ"},
      {"/api/v1/key/qr.png", "ключ"},      {"/api/v1/selftest", "самопроверка"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    http::ClientResponse r = Get(route.path);
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, std::string(R"({"error":")") + route.what +
                          ": на вашем компьютере брельт пока не умеет это узнавать; на защиту это не влияет — это "
                          "появится после обновления брельта\"}\n");
  }
  // A missing operation is an expected answer on such a platform and not worth a warning per
  // request.
  EXPECT_THAT(Log(), Not(HasSubstr("level=WARN")));
}

TEST_F(StateTest, IPRepliesTheCanonicalAddress) {
  // Blanks, a "\r\n" ending, capital letters and written-out zeros all disappear: the reply holds
  // the shortest form, 2001:db8::1.
  os_->Set([](Canned& os) { os.external = "  2001:DB8:0:0:0:0:0:1 \r\n"; });
  StartFake();
  http::ClientResponse r = Get("/api/v1/ip");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(maskTimes(r.body), std::string(R"({"ip":"2001:db8::1",)") + kNow + "}\n");
}

TEST_F(StateTest, KeyRepliesLinksAndQRAndIsNeverCached) {
  StartFake();
  const std::string happ = happLink(R"({"Name":"Дом","Extra":1})");
  // Drawn here with the same function and size, so the image in the JSON and the one from the PNG
  // route can both be compared byte for byte.
  auto png = keyqr::PNG(happ, 512);
  ASSERT_TRUE(png.has_value()) << png.error().message();

  http::ClientResponse key = Get("/api/v1/key");
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(key.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(key.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The happ link and the QR text are compared in full, the profile name must have been decoded
  // from the link, and the vless links keep their order.
  EXPECT_EQ(maskTimes(key.body),
            R"({"happ_link":")" + happ + R"(","profile_name":"Дом","qr_png_base64":")" + crypto::Base64Encode(*png) +
                R"(","vless_links":["vless://id@203.0.113.7:8443?security=reality\u0026sni=example.com#one",)"
                R"("vless://id2@203.0.113.7:8443#two"],)" + kNow + "}\n");

  http::ClientResponse qr = Get("/api/v1/key/qr.png");
  EXPECT_EQ(qr.status, 200);
  EXPECT_EQ(qr.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(qr.headers.Get("Cache-Control"), "no-store");
  // The fields read below end at byte 24: 8 of signature, 4 of chunk length, 4 of type and 4 each
  // for width and height. A shorter body stops the test here.
  ASSERT_GE(qr.body.size(), 24u);
  EXPECT_EQ(qr.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // IHDR: width and height, big-endian, right after the chunk's length and type.
  EXPECT_EQ(qr.body.substr(12, 12), std::string("IHDR\0\0\x02\0\0\0\x02\0", 12));
  EXPECT_EQ(qr.body, *png);
}

TEST_F(StateTest, KeyTooLongForAQRAnswers500) {
  // A profile name long enough to push the link past the largest symbol.
  const std::string happ = happLink(R"({"Name":")" + std::string(1800, 'x') + R"("})");
  ASSERT_GT(happ.size(), keyqr::kMaxLinkBytes);
  os_->Set([&happ](Canned& os) { os.sub = subscriptionText(happ); });
  StartFake();
  for (const char* path : {"/api/v1/key", "/api/v1/key/qr.png"}) {
    SCOPED_TRACE(path);
    ClearLog();
    http::ClientResponse r = Get(path);
    EXPECT_EQ(r.status, 500);
    // The subscription itself was read and parsed, so this is a 500 from the service and not the
    // 502 used for bad script output. The JSON route fails too, since its reply includes the
    // image.
    EXPECT_EQ(r.body, "{\"error\":\"ключ: QR не построен\"}\n");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "");
    EXPECT_THAT(Log(), HasSubstr(fmt::format("level=WARN msg=\"QR не построен\" err=\"keyqr: ссылка {} байт не "
                                             "помещается в QR (максимум 2331)\"",
                                             happ.size())));
    // A run of x's could come only from the decoded profile name; the warning gives the link's
    // length instead.
    EXPECT_THAT(Log(), Not(HasSubstr("xxxxxxxx")));
  }
}

// A script that ends with exit code 1 is still a successful request: the reply is 200, and the
// warnings show in the counts, the verdict and "exit_code". With no check lines "checks" is null,
// not an empty list.
TEST_F(StateTest, SelfTestSendsTheParsedRecord) {
  struct Case {
    const char* name;
    const char* output;
    int64_t exitCode;
    const char* body;
  } cases[] = {
      {"checks with a warning",
       "Самопроверка drumla, режим: online\n[1] Сеть\n✅ pf работает\n⚠️ DNS <медленный>\n"
       "ИТОГ: ⚠️ есть предупреждения (1), красного нет\n",
       1,
       R"({"mode":"online","checks":[{"section":"Сеть","level":"ok","text":"pf работает"},)"
       R"({"section":"Сеть","level":"warn","text":"DNS \u003cмедленный\u003e"}],)"
       R"("greens":1,"warns":1,"fails":0,"verdict":"warn","exit_code":1})"},
      {"no check lines", kGreenNoChecks, 0,
       R"({"mode":"offline","checks":null,"greens":0,"warns":0,"fails":0,"verdict":"green","exit_code":0})"},
  };
  std::optional<Context::Clock::duration> left;
  StartFake();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so a value found later must come from this case's run.
    left.reset();
    os_->Set([&](Canned& os) {
      os.selftest = oslayer::SelfTestRun{c.output, c.exitCode};
      // Notes how much time the run was given, as seen from inside the seam.
      os.onSelfTest = [&left](const Context& ctx) { left = ctx.remaining(); };
    });
    Advance(31s);  // the last run is no longer fresh
    http::ClientResponse r = Get("/api/v1/selftest");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(c.body) + "\n");
    // The run is bounded by its own deadline of three minutes.
    ASSERT_TRUE(left.has_value());
    EXPECT_LE(*left, 180s);
    // Some of the three minutes has passed by the time the hook looks. A full minute of slack
    // keeps a slow machine from failing the test while still ruling out a much shorter deadline.
    EXPECT_GT(*left, 120s);
  }
}

TEST_F(StateTest, SecondSelfTestIsRefusedWhileTheFirstRuns) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  os_->Set([&](Canned& os) {
    os.onSelfTest = [&](const Context&) {
      // Only the first call reports and blocks; any later one passes straight through, as
      // fulfilling the same promise twice would throw.
      if (!std::exchange(first, false)) return;
      entered.set_value();
      released.wait();
    };
  });
  StartFake();
  auto running = std::async(std::launch::async, [this] { return Get("/api/v1/selftest"); });
  // Whatever happens below, the held run is let go before `running` is
  // waited for and the server closes.
  struct Releaser {
    // Declared after `running`, so it is destroyed before it. The future of an async call waits in
    // its destructor, and with the run still held an early return from a failed assertion would
    // never finish.
    std::promise<void>& p;
    ~Releaser() {
      // On the normal path the promise is already fulfilled and a second set_value throws; an
      // exception leaving a destructor would end the program.
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } releaser{release};
  // The second request makes sense only once the first run is inside the seam; the limit keeps a
  // broken service from hanging the test.
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);

  http::ClientResponse second = Get("/api/v1/selftest");
  // Refused at once instead of queued: the first run is still held, so a waiting request could not
  // have returned here.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "{\"error\":\"самопроверка уже идёт\"}\n");

  release.set_value();
  http::ClientResponse done = running.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_THAT(done.body, HasSubstr(R"("verdict":"green")"));

  // The finished run let the lock go.
  EXPECT_EQ(Get("/api/v1/selftest").status, 200);
}

TEST_F(StateTest, SelfTestLetsTheLockGoOnEveryWayOut) {
  StartFake();
  // The steps run in this order on one service: a failed call, unreadable output, a missing
  // operation, a good run. If any of them kept the lock, the next would get 409. The last step
  // changes nothing and is there to follow the successful run.
  const std::pair<std::function<void(Canned&)>, int> steps[] = {
      {[](Canned& os) { os.selftest = Fail("selftest.sh: убит"); }, 502},
      {[](Canned& os) { os.selftest = oslayer::SelfTestRun{"мусор", 0}; }, 502},
      {[](Canned& os) { os.selftest = Fail(oslayer::ErrNotImplemented); }, 501},
      {[](Canned& os) { os.selftest = oslayer::SelfTestRun{kGreenNoChecks, 0}; }, 200},
      {[](Canned& os) {}, 200},
  };
  for (const auto& [change, status] : steps) {
    // The answers are not reset between steps; each change replaces the self-test result, and the
    // empty one keeps the good result before it.
    os_->Set(change);
    Advance(31s);  // each step asks for a run of its own
    EXPECT_EQ(Get("/api/v1/selftest").status, status);
  }
}

}  // namespace
}  // namespace brelt::service
