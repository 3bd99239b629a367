// The signed command channel end to end: envelopes signed with the test
// operator key, posted to a running `brelt-testkey serve` (the program built
// trusting that key) over loopback, carried out on the stand-in desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/unix_time.h"
#include "command/envelope.h"
#include "harness.h"
#include "http/client.h"
#include "platform/paths.h"
#include "serve_harness.h"
#include "unit/command/test_support.h"

namespace brelt::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTestKeyExe = "brelt-testkey";
constexpr std::string_view kReplay = "{\"error\":\"команда: уже исполнялась (replay)\"}\n";

std::filesystem::path seedPath() { return command::testing::TestdataPath("operator-test.seed"); }

// An envelope for `op` issued now for five minutes, with a fresh nonce,
// unsigned.
command::Envelope fresh(std::string op, command::Args args = {}) {
  command::Envelope e;
  e.Payload = command::Payload{.Op = std::move(op), .Args = std::move(args)};
  e.Nonce = command::newNonce().value_or("");
  e.IssuedAt = UnixSeconds(std::chrono::system_clock::now());
  e.ExpiresAt = e.IssuedAt + 300;
  return e;
}

std::string signedBody(const command::Envelope& e) {
  return command::testing::Printed(command::testing::Signed(e, command::testing::OperatorKey()));
}

Result<http::ClientResponse> post(const std::string& addr, const std::string& body) {
  http::Client c(60s);
  http::ClientRequest req;
  req.method = "POST";
  req.host = addr;
  req.target = "/api/v1/command";
  req.body = body;
  return c.Do(Context::Background(), req);
}

std::string errorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

size_t lockOnCalls(const FakeDesktop& desk) {
  size_t n = 0;
  for (const std::string& call : desk.calls()) {
    if (call.starts_with("powershell\t") && call.ends_with("\ton")) ++n;
  }
  return n;
}

// Every journal line the service has written so far.
std::string journal(const ServeProcess& srv) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(srv.ConfigDir() / "logs", ec)) {
    all += ReadText(entry.path());
  }
  return all;
}

class CommandChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // The lock starts off, and the watchdog is told it is on, so that only a
    // command puts it on and every "on" call counts one execution.
    desk_.setLock(false);
    desk_.force("powershell", "status", 0, "защита: включена\n");
  }

  std::unique_ptr<ServeProcess> serve(std::string exe = kTestKeyExe) {
    ServeOptions opts;
    opts.exe = std::move(exe);
    opts.config = &config_;
    opts.desktop = &desk_;
    auto srv = std::make_unique<ServeProcess>(opts);
    EXPECT_TRUE(srv->ready());
    return srv;
  }

  FakeDesktop desk_;
  UserConfig config_;
};

TEST_F(CommandChannelTest, EnvelopeFromSignIsCarriedOutOnceThenRefusedAsReplay) {
  auto srv = serve();
  ASSERT_TRUE(srv->ready());
  Outcome signedOut =
      RunBrelt({"sign", "--key", platform::PathToUtf8(seedPath()), "--op", "apply-lock"});
  ASSERT_EQ(signedOut.code, 0) << signedOut.err;

  auto first = post(srv->Addr(), signedOut.out);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "{\"op\":\"apply-lock\",\"result\":\"замок переустановлен\"}\n");
  EXPECT_TRUE(desk_.lockOn());

  auto again = post(srv->Addr(), signedOut.out);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, kReplay);
  EXPECT_EQ(lockOnCalls(desk_), 1u);

  const std::string j = journal(*srv);
  EXPECT_NE(j.find("\"kind\":\"command\",\"msg\":\"команда исполнена\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"reason\":\"команда: уже исполнялась (replay)\""), std::string::npos) << j;
}

// Each edge is judged against the service's clock; an attempt whose post
// straddled a second boundary says nothing about the edge and is repeated.
// The operation is the one that starts a single process on the stand-in
// desktop (setting the routing opens one link); applying the lock also
// closes the captive gap and takes three, which under wine rarely fit in
// one second.
TEST_F(CommandChannelTest, TimeWindowEdges) {
  auto srv = serve();
  ASSERT_TRUE(srv->ready());
  const std::string expired = errorBody("команда: просрочена или ещё не вступила в силу");
  struct Case {
    const char* name;
    int64_t expiresFromNow;  // relative to the current second
    int64_t issuedFromNow;
    int status;
  } cases[] = {
      {"срок истёк секунду назад", -1, -300, 403},
      {"срок истекает в эту секунду", 0, -300, 200},
      {"выпущена на 120 с вперёд", 400, 120, 200},
      {"выпущена на 121 с вперёд", 400, 121, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
      const int64_t before = UnixSeconds(std::chrono::system_clock::now());
      command::Envelope e = fresh("set-routing", {{"mode", "full"}});
      e.ExpiresAt = before + c.expiresFromNow;
      e.IssuedAt = before + c.issuedFromNow;
      auto r = post(srv->Addr(), signedBody(e));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      if (UnixSeconds(std::chrono::system_clock::now()) != before) continue;
      judged = true;
      EXPECT_EQ(r->status, c.status) << r->body;
      if (c.status == 403) {
        EXPECT_EQ(r->body, expired);
      }
    }
    EXPECT_TRUE(judged) << "каждая попытка пересекла границу секунды";
  }

  command::Envelope zero = fresh("apply-lock");
  zero.ExpiresAt = 0;
  auto r = post(srv->Addr(), signedBody(zero));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, expired);
}

TEST_F(CommandChannelTest, RefusalsAndTheirStatuses) {
  auto srv = serve();
  ASSERT_TRUE(srv->ready());
  command::Envelope unsignedNoNonce = fresh("apply-lock");
  unsignedNoNonce.Nonce.clear();
  command::Envelope noNonce = fresh("apply-lock");
  noNonce.Nonce.clear();
  const std::string unknown = signedBody(fresh("format-disk"));
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;  // exact, or the start of it when `prefix`
    bool prefix = false;
  } cases[] = {
      {"не JSON", "это не конверт", 400, "{\"error\":\"команда: не разобрать конверт: ", true},
      {"без подписи и nonce", command::testing::Printed(unsignedNoNonce), 401, errorBody("команда: подпись отсутствует")},
      {"подписан, без nonce", signedBody(noNonce), 400, errorBody("команда: нет nonce (анти-replay)")},
      {"неизвестная операция", unknown, 400, errorBody("команда: неизвестная операция: format-disk")},
      {"та же неизвестная операция снова", unknown, 409, std::string(kReplay)},
      // The seam would answer 501 here: 500 shows it was never asked.
      {"set-routing auto", signedBody(fresh("set-routing", {{"mode", "auto"}})), 500,
       errorBody("команда set-routing: mode должен быть split|full, получено \\\"auto\\\"")},
      {"run без исполнителя", signedBody(fresh("run", {{"cmd", "whoami"}})), 501,
       errorBody("на этой системе это действие пока недоступно")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(srv->Addr(), c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.prefix) {
      EXPECT_TRUE(r->body.starts_with(c.reply)) << r->body;
    } else {
      EXPECT_EQ(r->body, c.reply);
    }
  }
  EXPECT_EQ(lockOnCalls(desk_), 0u);
  EXPECT_FALSE(desk_.lockOn());
}

TEST_F(CommandChannelTest, ProgramWithoutTrustedKeyAnswers503AndJournalsNothing) {
  auto srv = serve("brelt");
  ASSERT_TRUE(srv->ready());
  for (const std::string& body : {signedBody(fresh("apply-lock")), std::string("{}")}) {
    auto r = post(srv->Addr(), body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, errorBody("командный канал закрыт (нет корня доверия в сборке)"));
  }
  EXPECT_EQ(journal(*srv).find("\"kind\":\"command\""), std::string::npos);
  EXPECT_EQ(lockOnCalls(desk_), 0u);
  const std::string err = srv->Stderr();
  EXPECT_NE(err.find("msg=\"командный канал закрыт (нет корня доверия)\" "
                     "err=\"команда: публичный ключ проверки не вшит (канал закрыт)\""),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("msg=\"команда отклонена: канал закрыт (нет корня доверия)\" remote=127.0.0.1:"),
            std::string::npos)
      << err;
}

// Anyone on the machine may post unsigned envelopes (a web page can, with
// no-cors requests). A flood of them from eight connections — one refusal
// over and over, a new op every time, bodies that are no envelope, and ops
// that escape to six times their size — grows the journal by a few dozen
// lines however long it goes on, and once the service has stopped every
// refusal is counted in it exactly once.
TEST_F(CommandChannelTest, UnsignedFloodGrowsTheJournalByLittleAndEveryRefusalIsCounted) {
  auto srv = serve();
  ASSERT_TRUE(srv->ready());
  const auto journalBytes = [&] { return journal(*srv).size(); };
  const size_t before = journalBytes();
  const std::string same = command::testing::Printed(fresh("apply-lock"));
  constexpr int kConnections = 8;
  constexpr int kPerConnection = 256;  // a multiple of the four kinds
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  {
    std::vector<std::jthread> floods;
    for (int t = 0; t < kConnections; ++t) {
      floods.emplace_back([&, t] {
        http::Client client(60s);
        for (int i = 0; i < kPerConnection; ++i) {
          http::ClientRequest req;
          req.method = "POST";
          req.host = srv->Addr();
          req.target = "/api/v1/command";
          switch (i % 4) {
            case 0: req.body = same; break;
            case 1: req.body = command::testing::Printed(fresh(fmt::format("flood-{}-{}", t, i))); break;
            case 2: req.body = fmt::format("это не конверт {}", i); break;
            default:
              req.body = command::testing::Printed(fresh(fmt::format("{:04}", t * kPerConnection + i) +
                                                         std::string(200, '\x01')));
          }
          auto r = client.Do(Context::Background(), req);
          (r.has_value() && (r->status == 401 || r->status == 400) ? refused : other)++;
        }
      });
    }
  }
  ASSERT_EQ(refused.load(), kConnections * kPerConnection) << other.load() << " ответов не 400/401";
  const size_t grown = journalBytes() - before;
  EXPECT_LT(grown, 100u * 1024) << "журнал вырос на " << grown << " байт";

  if (!kCanSignal) return;  // killed under wine: the counts of the open window go with the process
  EXPECT_EQ(srv->Stop(), 0) << srv->Stderr();
  EXPECT_LT(journalBytes() - before, 100u * 1024);
  int64_t counted = 0, countedSame = 0;
  const std::string sameOp = R"("op":"apply-lock","reason":"команда: подпись отсутствует")";
  const std::string lines = journal(*srv);
  for (std::string_view line : strings::Split(lines, '\n')) {
    if (line.find(R"("kind":"command","msg":"команда отклонена")") == std::string_view::npos) continue;
    counted += EventsOfLine(line);
    if (line.find(sameOp) != std::string_view::npos) countedSame += EventsOfLine(line);
  }
  EXPECT_EQ(counted, kConnections * kPerConnection);
  EXPECT_EQ(countedSame, kConnections * kPerConnection / 4);
}

TEST_F(CommandChannelTest, ConcurrentPostsOfOneEnvelopeExecuteItOnce) {
  auto srv = serve();
  ASSERT_TRUE(srv->ready());
  const std::string body = signedBody(fresh("apply-lock"));
  constexpr int kPosts = 64;
  std::vector<int> statuses(kPosts, 0);
  {
    std::atomic<bool> go{false};
    std::vector<std::jthread> posters;
    for (int i = 0; i < kPosts; ++i) {
      posters.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto r = post(srv->Addr(), body);
        statuses[i] = r.has_value() ? r->status : -1;
      });
    }
    go = true;
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kPosts - 1);
  EXPECT_EQ(lockOnCalls(desk_), 1u);
  EXPECT_TRUE(desk_.lockOn());
}

TEST_F(CommandChannelTest, UsedEnvelopeStaysRefusedAfterRestart) {
  const std::string body = signedBody(fresh("apply-lock"));
  {
    auto first = serve();
    ASSERT_TRUE(first->ready());
    auto r = post(first->Addr(), body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
    first->Stop();
  }
  EXPECT_TRUE(std::filesystem::exists(config_.dir() / "command-replay.jsonl"));

  auto second = serve();
  ASSERT_TRUE(second->ready());
  auto r = post(second->Addr(), body);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, kReplay);
  EXPECT_EQ(lockOnCalls(desk_), 1u);
}

// Two services of one user at once share the replay file: an envelope one
// of them carried out is refused by the other, and neither drops the
// other's nonces when it rewrites the file, so after a restart both
// envelopes stay refused.
TEST_F(CommandChannelTest, TwoServicesOfOneUserRefuseEachOthersNonces) {
  const std::string first = signedBody(fresh("apply-lock"));
  const std::string second = signedBody(fresh("apply-lock"));
  auto bothRefusedBy = [&](const ServeProcess& srv) {
    for (const std::string* body : {&first, &second}) {
      auto r = post(srv.Addr(), *body);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, 409) << r->body;
      EXPECT_EQ(r->body, kReplay);
    }
  };
  {
    auto a = serve();
    auto b = serve();
    ASSERT_TRUE(a->ready() && b->ready());
    struct Post {
      const ServeProcess* srv;
      const std::string* body;
      int status;
    } posts[] = {{a.get(), &first, 200}, {b.get(), &first, 409}, {b.get(), &second, 200}, {a.get(), &second, 409}};
    for (const Post& p : posts) {
      auto r = post(p.srv->Addr(), *p.body);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, p.status) << r->body;
    }
    // a rewrote the file last; b's nonce must still be in it.
    auto c = serve();
    ASSERT_TRUE(c->ready());
    bothRefusedBy(*c);
    a->Stop();
    b->Stop();
    c->Stop();
  }
  auto restarted = serve();
  ASSERT_TRUE(restarted->ready());
  bothRefusedBy(*restarted);
  EXPECT_EQ(lockOnCalls(desk_), 2u);
}

}  // namespace
}  // namespace brelt::testing
