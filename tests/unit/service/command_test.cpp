// The command route as the service wires it: no token asked, the reply
// written as JSON, each outcome journaled and logged with the client's
// address. The checks themselves are the command module's and are tested
// there; a channel over the test operator key is handed in here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "command/channel.h"
#include "command/route.h"
#include "logs/recorder.h"
#include "platform/files.h"
#include "service_fixture.h"
#include "unit/command/test_support.h"

namespace brelt::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ServiceFixture;

class LockOS : public oslayer::NotImpl {
 public:
  LockOS() : NotImpl("windows") {}
  ::brelt::Status ApplyLock(const Context&) override {
    ++applied;
    return Ok();
  }
  std::atomic<int> applied{0};
};

class CommandRouteTest : public ServiceFixture {
 protected:
  // A service whose channel trusts the test operator key, keeps nonces in
  // memory and reads the real clock; its journal lives in Dir()/journal.
  void StartWithChannel() {
    auto rec = logs::NewRecorder(Dir() / "journal", {});
    ASSERT_TRUE(rec.has_value()) << rec.error().message();
    rec_ = *rec;

    Config cfg = BaseConfig();
    cfg.Privileged = os_;
    cfg.Command = TestChannel(os_);
    cfg.Recorder = rec_;
    Start(std::move(cfg));
  }

  std::string signedEnvelope(std::string_view op) {
    auto e = command::Sign(command::testing::OperatorKey(), op, {}, std::chrono::minutes(5));
    EXPECT_TRUE(e.has_value());
    return command::testing::Printed(e.value_or(command::Envelope{}));
  }

  Result<http::ClientResponse> post(std::string body) {
    http::Client c(std::chrono::seconds(20));
    http::ClientRequest req;
    req.method = "POST";
    req.host = srv_->Addr();
    req.target = "/api/v1/command";
    req.body = std::move(body);
    return c.Do(Context::Background(), req);
  }

  // Every journal line written so far.
  std::string journal() {
    std::string all;
    auto files = rec_.spool()->Files();
    if (!files.has_value()) return all;
    for (const auto& f : *files) all += platform::ReadFile(f).value_or("");
    return all;
  }

  std::shared_ptr<LockOS> os_ = std::make_shared<LockOS>();
  logs::Recorder rec_;
};

TEST_F(CommandRouteTest, CarriedOutWithoutTokenThenRefusedAsReplay) {
  StartWithChannel();
  const std::string body = signedEnvelope("apply-lock");

  auto first = post(body);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "{\"op\":\"apply-lock\",\"result\":\"замок переустановлен\"}\n");
  EXPECT_EQ(first->headers.Get("Content-Type"), "application/json; charset=utf-8");

  auto again = post(body);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "{\"error\":\"команда: уже исполнялась (replay)\"}\n");
  EXPECT_EQ(os_->applied, 1);

  const std::string j = journal();
  EXPECT_THAT(j, HasSubstr(R"j("kind":"command","msg":"команда исполнена")j"));
  EXPECT_THAT(j, HasSubstr(R"j("result":"замок переустановлен")j"));
  EXPECT_THAT(j, HasSubstr(R"j("kind":"command","msg":"команда отклонена")j"));
  EXPECT_THAT(j, HasSubstr(R"j("reason":"команда: уже исполнялась (replay)")j"));

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=INFO msg=\"команда исполнена\" op=apply-lock remote=127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"команда отклонена\" op=apply-lock status=409 remote=127.0.0.1:"));
  // The route logs for itself; the token pipeline never saw these requests.
  EXPECT_THAT(log, Not(HasSubstr("msg=запрос")));
  EXPECT_THAT(log, Not(HasSubstr("без валидного токена")));
}

TEST_F(CommandRouteTest, JudgesOnlyTheFirst64KiBOfTheBody) {
  StartWithChannel();
  // Blanks after the envelope are fine while the whole body fits the limit
  // and cut the envelope's closing brace off once it does not.
  std::string fits = signedEnvelope("apply-lock");
  fits.append(command::kMaxCommandBody - fits.size(), ' ');
  std::string over = signedEnvelope("apply-lock");
  over.insert(over.size() - 1, command::kMaxCommandBody, ' ');

  auto ok = post(fits);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200) << ok->body;
  auto cut = post(over);
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(cut->status, 400);
  EXPECT_THAT(cut->body, StartsWith("{\"error\":\"команда: не разобрать конверт: "));
  EXPECT_EQ(os_->applied, 1);
}

// A flood of one unsigned post costs the journal one line at once and one
// line with the count of the rest when the window is written out; the same
// signed envelope posted again is refused as a replay each time, and each of
// those refusals keeps its own line.
TEST_F(CommandRouteTest, UnsignedRepeatsAreFoldedSignedRefusalsNever) {
  StartWithChannel();
  const auto countOf = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  auto e = command::Sign(command::testing::OperatorKey(), "apply-lock", {}, std::chrono::minutes(5));
  ASSERT_TRUE(e.has_value());
  e->Signature.clear();
  const std::string unsignedBody = command::testing::Printed(*e);
  for (int i = 0; i < 5; ++i) {
    auto r = post(unsignedBody);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 401);
  }
  const std::string refusedUnsigned = R"j("fields":{"op":"apply-lock","reason":"команда: подпись отсутствует"}})j";
  EXPECT_EQ(countOf(journal(), refusedUnsigned), 1u);

  const std::string signedBody = signedEnvelope("apply-lock");
  for (int i = 0; i < 4; ++i) {
    auto r = post(signedBody);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, i == 0 ? 200 : 409);
  }
  EXPECT_EQ(countOf(journal(), R"j("op":"apply-lock","reason":"команда: уже исполнялась (replay)"}})j"), 3u);

  ASSERT_TRUE(rec_.FlushFolds().has_value());
  const std::string j = journal();
  EXPECT_EQ(countOf(j, refusedUnsigned), 1u);
  EXPECT_EQ(countOf(j, R"j("fields":{"count":"4","op":"apply-lock","reason":"команда: подпись отсутствует"}})j"), 1u);
  EXPECT_EQ(countOf(j, "\"count\""), 1u) << j;
  // Each refusal is still logged.
  EXPECT_EQ(countOf(Log(), "msg=\"команда отклонена\" op=apply-lock status=401"), 5u);
}

// The test executable trusts no key, so the service builds no channel.
TEST_F(CommandRouteTest, ClosedChannelAnswers503AndJournalsNothing) {
  auto rec = logs::NewRecorder(Dir() / "journal", {});
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  rec_ = *rec;
  Config cfg = BaseConfig();
  cfg.Privileged = os_;
  cfg.Recorder = rec_;
  Start(std::move(cfg));
  ClearLog();

  auto r = post(signedEnvelope("apply-lock"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"error\":\"командный канал закрыт (нет корня доверия в сборке)\"}\n");
  EXPECT_THAT(Log(), HasSubstr("level=WARN msg=\"команда отклонена: канал закрыт (нет корня доверия)\" "
                               "remote=127.0.0.1:"));
  EXPECT_EQ(journal(), "");
  EXPECT_EQ(os_->applied, 0);
}

}  // namespace
}  // namespace brelt::service

namespace brelt::service {
namespace {

// Any local process may post a refused command; its op (up to the whole
// body) reaches the journal and the log only as a bounded prefix with its
// length, the reason likewise.
TEST_F(CommandRouteTest, UntrustedOpIsJournaledAndLoggedAsABoundedPrefix) {
  StartWithChannel();
  const std::string longOp(60000, 'x');
  // The same envelope with its signature's first characters changed.
  std::string forged = signedEnvelope(longOp);
  const size_t sig = forged.find("\"sig\"");
  ASSERT_NE(sig, std::string::npos);
  const size_t value = forged.find('"', sig + 5);
  ASSERT_NE(value, std::string::npos);
  forged.replace(value + 1, 4, forged.compare(value + 1, 4, "AAAA") == 0 ? "BBBB" : "AAAA");
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"forged signature", forged, 401},
      {"signed, unknown op", signedEnvelope(longOp), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    auto r = post(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    const std::string shown = std::string(64, 'x') + "…";
    EXPECT_THAT(Log(), HasSubstr("msg=\"команда отклонена\" op=" + shown + " op_len=60000 status="));
    EXPECT_LT(Log().size(), 1000u);
  }
  const std::string j = journal();
  EXPECT_THAT(j, HasSubstr("\"op\":\"" + std::string(64, 'x') + "…\",\"op_len\":\"60000\""));
  EXPECT_EQ(j.find(std::string(300, 'x')), std::string::npos) << "в журнал попал op целиком";
  EXPECT_LT(j.size(), 2000u);
}

}  // namespace
}  // namespace brelt::service
