/*
 * Drives signed commands through the whole route, from the request body to the HTTP status, the
 * reply text, the journal event and the log record. The fixture builds envelopes, signs them with
 * the operator key and posts them to a channel whose system calls go to a recording fake, so tests
 * can check both the answer and what was really carried out. A new channel is made for each post,
 * but they share one replay guard, so a nonce used in one post is remembered in the next. The last
 * test uses the default channel, which keeps nonces in a file.
 */
#include "command/channel.h"

#include <mutex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "command/errors.h"
#include "command/route.h"
#include "oslayer/os.h"
#include "test_support.h"
#include "support/support.h"

namespace brelt::command {
namespace {

using ::brelt::testing::IsOk;

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing::OperatorKey;
using testing::Printed;
using testing::Signed;

// RemoveLock fails with this error, and its message must come out unchanged as the reply text of
// the 500.
inline const Error kSeamBroke{Error::Sentinel, "protect.ps1: код 1"};

// The desktop seam as the channel sees it: records every call; remove-lock fails.
class FakeOS : public oslayer::NotImpl {
 public:
  FakeOS() : NotImpl("windows") {}

  ::brelt::Status Reconnect(const Context&) override { return record("Reconnect"); }
  ::brelt::Status ApplyLock(const Context&) override { return record("ApplyLock"); }
  ::brelt::Status RemoveLock(const Context&) override {
    (void)record("RemoveLock");  // always succeeds; this call fails on its own terms
    return Fail(kSeamBroke);
  }
  ::brelt::Status SetRouting(const Context&, const std::string& mode) override { return record("SetRouting " + mode); }
  ::brelt::Status ImportSubscription(const Context&, const std::string& url) override {
    // The argument is joined to the call's name, so a test compares what the seam received and not
    // just that it was reached.
    return record("ImportSubscription " + url);
  }

  // Returns a copy made under the lock, so the caller may hold it while further calls are
  // recorded.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  ::brelt::Status record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return Ok();
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Keeps the arguments of the last call, so a test can compare the whole map with what was signed.
class FakeSwapper : public ServerSwapper {
 public:
  Result<std::string> Replace(const Context&, const Args& args) override {
    got = args;
    return std::string("сервер заменён");
  }
  Args got;
};

class ChannelTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1700000000;

  // Reads os_ and swapper_ at the moment of the call, so a test that replaces either one sees it
  // from the next post. The clock lambda captures this, which means the channel must not outlive
  // the fixture. key_ has to be the private half of the trusted key, or every signed body would be
  // answered with 401.
  Channel channel() {
    auto exec = std::make_shared<SeamExecutor>();
    exec->OS = os_;
    exec->Swap = swapper_;
    auto pub = TrustedPublicKey().value();
    return Channel(NewVerifier(pub).value(), guard_, exec, [this] { return now_; });
  }

  // Each envelope gets its own nonce and lives for 300 seconds after kNow. It is returned unsigned
  // so a test can alter fields first; a change made after signing breaks the signature.
  Envelope envelope(std::string op, Args args = {}) {
    Envelope e;
    e.Payload = Payload{.Op = std::move(op), .Args = std::move(args)};
    e.Nonce = "nonce-" + std::to_string(nextNonce_++);
    e.IssuedAt = kNow;
    e.ExpiresAt = kNow + 300;
    return e;
  }

  std::string body(const Envelope& e) { return Printed(Signed(e, key_)); }

  CommandReply post(std::string_view body) {
    Channel ch = channel();
    return HandleCommand(&ch, Context::Background(), body);
  }

  // The console's clock sits half-way through second kNow.
  system_clock::time_point now_ = system_clock::time_point(seconds(kNow) + milliseconds(500));
  std::shared_ptr<FakeOS> os_ = std::make_shared<FakeOS>();
  // Null unless a test sets it, and then replace-server answers 501.
  std::shared_ptr<FakeSwapper> swapper_;
  std::shared_ptr<ReplayGuard> guard_ = NewReplayGuard("").value();
  PrivateKey key_ = OperatorKey();
  int nextNonce_ = 0;
};

// A refusal tells the client just the error; the op goes to the journal event. The ASSERT leaves
// this helper and not the calling test, which goes on after a failure here.
void expectRefused(const CommandReply& r, int status, const std::string& op, const std::string& message) {
  EXPECT_EQ(r.Status, status) << message;
  EXPECT_EQ(json::Encode(r), "{\"error\":" + json::Quote(message) + "}");
  ASSERT_TRUE(r.Event.has_value());
  EXPECT_EQ(r.Event->Kind, "command");
  EXPECT_EQ(r.Event->Msg, "команда отклонена");
  EXPECT_EQ(r.Event->Fields, (std::map<std::string, std::string>{{"op", op}, {"reason", message}}));
  EXPECT_EQ(r.Log, CommandReply::LogKind::Refused);
}

TEST_F(ChannelTest, ExecutesOnceThenAnswersReplay) {
  std::string b = body(envelope("reconnect"));
  CommandReply first = post(b);
  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(json::Encode(first), R"({"op":"reconnect","result":"туннель перезапущен"})");
  ASSERT_TRUE(first.Event.has_value());
  EXPECT_EQ(first.Event->Kind, "command");
  EXPECT_EQ(first.Event->Msg, "команда исполнена");
  EXPECT_EQ(first.Event->Fields,
            (std::map<std::string, std::string>{{"op", "reconnect"}, {"result", "туннель перезапущен"}}));
  EXPECT_EQ(first.Log, CommandReply::LogKind::Executed);

  // The same bytes again, through a new Channel object: the memory of used nonces is in the guard.
  // The call list below proves that the replay did not reach the seam.
  expectRefused(post(b), 409, "reconnect", "команда: уже исполнялась (replay)");
  EXPECT_EQ(os_->calls(), std::vector<std::string>{"Reconnect"});
}

// Time is compared in whole seconds: the clock stands at kNow plus half a second, yet an envelope
// that expires at kNow is still accepted. An issue time may lie up to 120 seconds ahead, to allow
// for clocks that differ. Zero in expires_at means expired, not unlimited, and a long lifetime is
// not refused. Every row is signed afresh with a new nonce, so none can fail as a replay.
TEST_F(ChannelTest, TimeWindowEdges) {
  struct Case {
    const char* name;
    int64_t issued;
    int64_t expires;
    int status;
  };
  const Case cases[] = {
      {"expires this second", kNow - 600, kNow, 200},
      {"expired a second ago", kNow - 600, kNow - 1, 403},
      {"issued 120 s ahead", kNow + 120, kNow + 400, 200},
      {"issued 121 s ahead", kNow + 121, kNow + 400, 403},
      {"expires_at zero", kNow, 0, 403},
      {"expires_at negative", kNow, -1, 403},
      {"old issue, long life", 0, kNow + 10 * 365 * 86400LL, 200},
  };
  for (const auto& c : cases) {
    Envelope e = envelope("apply-lock");
    e.IssuedAt = c.issued;
    e.ExpiresAt = c.expires;
    CommandReply r = post(body(e));
    EXPECT_EQ(r.Status, c.status) << c.name;
    if (c.status == 403) expectRefused(r, 403, "apply-lock", "команда: просрочена или ещё не вступила в силу");
  }
}

// Each envelope but the forged one breaks two rules, and the answer shows which is checked first.
// The signature comes before the nonce, the op before the nonce, and the nonce before the expiry.
TEST_F(ChannelTest, RefusalsInTheirOrder) {
  Envelope unsignedNoNonce = envelope("reconnect");
  unsignedNoNonce.Nonce.clear();
  expectRefused(post(Printed(unsignedNoNonce)), 401, "reconnect", "команда: подпись отсутствует");

  Envelope forged = Signed(envelope("reconnect"), key_);
  // The op is changed after signing. The refusal reports the op from the body as received, so
  // "remove-lock" in the journal is a claim that no signature backs.
  forged.Payload.Op = "remove-lock";
  expectRefused(post(Printed(forged)), 401, "remove-lock", "команда: подпись неверна или поставлена чужим ключом");

  Envelope noNonce = envelope("reconnect");
  noNonce.Nonce.clear();
  noNonce.ExpiresAt = 0;
  expectRefused(post(body(noNonce)), 400, "reconnect", "команда: нет nonce (анти-replay)");

  Envelope noOp = envelope("");
  noOp.Nonce.clear();
  expectRefused(post(body(noOp)), 400, "", "команда: не указан op");

  EXPECT_TRUE(os_->calls().empty());
}

TEST_F(ChannelTest, BodyThatIsNotAnEnvelope) {
  CommandReply r = post("не JSON");
  EXPECT_EQ(r.Status, 400);
  ASSERT_TRUE(r.ErrorText.has_value());
  EXPECT_TRUE(r.ErrorText->starts_with("команда: не разобрать конверт: ")) << *r.ErrorText;
  ASSERT_TRUE(r.Event.has_value());
  EXPECT_EQ(r.Event->Fields.at("op"), "");

  // A body over 64 KiB is cut and no longer decodes, however well it was
  // signed: the printed form's indentation makes it longer than its signed bytes.
  Args many;
  // Written compactly an entry takes 61 bytes, so a thousand take about 61000, which fits both in
  // the 65000 bytes that can be signed and in 64 KiB. The line breaks and indentation of the
  // printed form push the body over the limit.
  for (int i = 0; i < 1000; ++i) many[fmt::format("k{:04}", i)] = std::string(50, 'v');
  std::string big = body(envelope("apply-lock", many));
  ASSERT_GT(big.size(), kMaxCommandBody);
  CommandReply cut = post(big);
  EXPECT_EQ(cut.Status, 400);
  EXPECT_TRUE(cut.ErrorText->starts_with("команда: не разобрать конверт: ")) << *cut.ErrorText;
  // Accept has no such limit of its own: given the very same bytes directly, it carries the
  // command out. Cutting the body belongs to HandleCommand.
  EXPECT_TRUE(channel().Accept(Context::Background(), big).Outcome.has_value());
}

// A body within the route's limit can carry signed bytes beyond the
// signature library's: every "<" is one byte in the body and six signed.
TEST_F(ChannelTest, CommandTooLongToCheckIs400NotAWrongKey) {
  // 11000 characters at six signed bytes each make 66000, over the limit of 65000, while the body
  // needs about 11000. Such an envelope cannot be signed, so it borrows the signature of another
  // one. That signature does not match, so the expected 400 also shows that length is checked
  // before the key.
  Envelope e = envelope("run", {{"a", std::string(11000, '<')}});
  e.Signature = Signed(envelope("run"), key_).Signature;
  // The printed form escapes "<" too; a sender need not.
  std::string text = Printed(e);
  // Turns each six-character escape back into one byte. The search can resume at the same
  // position, because the "<" just written does not match the pattern.
  for (size_t at = text.find("\\u003c"); at != std::string::npos; at = text.find("\\u003c", at)) {
    text.replace(at, 6, "<");
  }
  ASSERT_LT(text.size(), kMaxCommandBody);
  CommandReply r = post(text);
  // The message quotes the exact length, so it is computed here from the same bytes that would be
  // signed.
  size_t length = signingBytes(e).value().size();
  ASSERT_GT(length, kMaxSignedBytes);
  expectRefused(r, 400, "run",
                "команда: слишком длинная: подписываемая часть " + std::to_string(length) + " байт, можно не больше 65000");
  EXPECT_TRUE(os_->calls().empty());
}

// Anyone on the machine may post what nobody signed, so only those refusals
// are journaled folded with their repeats; once the signature holds, every
// outcome is journaled line by line.
TEST_F(ChannelTest, OnlyRefusalsOfWhatNobodySignedAreFolded) {
  Envelope forged = Signed(envelope("apply-lock"), key_);
  forged.Payload.Op = "remove-lock";
  Envelope tooLong = envelope("run", {{"a", std::string(11000, '<')}});
  tooLong.Signature = Signed(envelope("run"), key_).Signature;
  std::string tooLongText = Printed(tooLong);
  for (size_t at = tooLongText.find("\\u003c"); at != std::string::npos; at = tooLongText.find("\\u003c", at)) {
    tooLongText.replace(at, 6, "<");
  }
  Envelope expired = envelope("apply-lock");
  expired.ExpiresAt = kNow - 1;
  Envelope noNonce = envelope("apply-lock");
  noNonce.Nonce.clear();
  // Built once and posted twice: the first post is refused as an unknown op and uses up the nonce,
  // and the second is refused as a replay. Those two rows must stay in this order.
  const std::string unknown = body(envelope("frobnicate"));
  struct Case {
    const char* name;
    std::string body;
    int status;
    bool fold;
  };
  const Case cases[] = {
      {"not JSON", "не JSON", 400, true},
      {"unsigned", Printed(envelope("apply-lock")), 401, true},
      {"signature of other bytes", Printed(forged), 401, true},
      {"too long to check", tooLongText, 400, true},
      {"signed, no nonce", body(noNonce), 400, false},
      {"signed, expired", body(expired), 403, false},
      {"signed, unknown op", unknown, 400, false},
      {"signed, used nonce", unknown, 409, false},
      {"signed, the operation failed", body(envelope("remove-lock")), 500, false},
      {"signed, carried out", body(envelope("apply-lock")), 200, false},
  };
  for (const Case& c : cases) {
    CommandReply r = post(c.body);
    EXPECT_EQ(r.Status, c.status) << c.name;
    ASSERT_TRUE(r.Event.has_value()) << c.name;
    EXPECT_EQ(r.Fold, c.fold) << c.name;
  }
  // A body refused for its size has no verified signature either, so it folds too. With a closed
  // channel there is no event to fold.
  EXPECT_TRUE(CommandBodyTooLarge().Fold);
  EXPECT_FALSE(HandleCommand(nullptr, Context::Background(), "{}").Event.has_value());
}

// The nonce is spent even though no operation matched, so a corrected command needs a new
// envelope.
TEST_F(ChannelTest, UnknownOpIsRefusedThenItsNonceIsUsedUp) {
  std::string b = body(envelope("frobnicate"));
  expectRefused(post(b), 400, "frobnicate", "команда: неизвестная операция: frobnicate");
  expectRefused(post(b), 409, "frobnicate", "команда: уже исполнялась (replay)");
}

// Arguments are checked before the seam is touched: a wrong mode or an empty url leaves the call
// list empty. Unknown extra arguments are ignored, and op names are case-sensitive, so "Reconnect"
// is unknown. A failing argument gives 500, whereas an operation that nothing implements gives
// 501.
TEST_F(ChannelTest, SeamOperationsAndTheirArguments) {
  struct Case {
    const char* op;
    Args args;
    int status;
    std::string text;  // result or error
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"apply-lock", {}, 200, "замок переустановлен", {"ApplyLock"}},
      {"set-routing", {{"mode", "full"}}, 200, "маршрутизация full", {"SetRouting full"}},
      {"set-routing", {{"mode", "split"}, {"extra", "1"}}, 200, "маршрутизация split", {"SetRouting split"}},
      {"set-routing", {{"mode", "auto"}}, 500, "команда set-routing: mode должен быть split|full, получено \"auto\"", {}},
      {"set-routing", {}, 500, "команда set-routing: mode должен быть split|full, получено \"\"", {}},
      {"import-subscription", {{"url", "https://sub.example/x?a=1&b=2"}}, 200, "подписка импортирована",
       {"ImportSubscription https://sub.example/x?a=1&b=2"}},
      {"import-subscription", {{"url", ""}}, 500, "команда import-subscription: пустой url", {}},
      {"remove-lock", {}, 500, "protect.ps1: код 1", {"RemoveLock"}},
      {"run", {{"cmd", "whoami"}}, 501, oslayer::ErrNotImplemented.message(), {}},
      {"replace-server", {{"host", "203.0.113.5"}}, 501, oslayer::ErrNotImplemented.message(), {}},
      {"Reconnect", {}, 400, "команда: неизвестная операция: Reconnect", {}},
  };
  for (const auto& c : cases) {
    // A fresh fake for each row keeps calls of earlier rows out of the comparison.
    os_ = std::make_shared<FakeOS>();
    CommandReply r = post(body(envelope(c.op, c.args)));
    EXPECT_EQ(r.Status, c.status) << c.op;
    if (c.status == 200) {
      EXPECT_EQ(r.ResultText, c.text) << c.op;
    } else {
      expectRefused(r, c.status, c.op, c.text);
    }
    EXPECT_EQ(os_->calls(), c.calls) << c.op;
  }
}

// The map must arrive whole, including an empty key and a value with "=" in it, because the
// channel does not pick out the keys it knows.
TEST_F(ChannelTest, ReplaceServerHandsEveryArgumentToTheSwapper) {
  swapper_ = std::make_shared<FakeSwapper>();
  Args args{{"host", "203.0.113.5"}, {"root_password", "pw=1"}, {"", "empty key"}};
  CommandReply r = post(body(envelope("replace-server", args)));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ResultText, "сервер заменён");
  EXPECT_EQ(swapper_->got, args);
}

// The outcome of the operation does not give the nonce back, so a retry after a failure has to be
// signed anew.
TEST_F(ChannelTest, FailedOperationStillUsesUpTheNonce) {
  std::string b = body(envelope("remove-lock"));
  EXPECT_EQ(post(b).Status, 500);
  expectRefused(post(b), 409, "remove-lock", "команда: уже исполнялась (replay)");
}

// A null channel stands for a build without a trusted key. It answers before looking at the
// envelope, so even a correctly signed command gets 503.
TEST_F(ChannelTest, ClosedChannelAnswers503AndJournalsNothing) {
  CommandReply r = HandleCommand(nullptr, Context::Background(), body(envelope("reconnect")));
  EXPECT_EQ(r.Status, 503);
  // The text contains a closing parenthesis followed by a quote, which would end a plain raw
  // string, hence the delimiter j.
  EXPECT_EQ(json::Encode(r), R"j({"error":"командный канал закрыт (нет корня доверия в сборке)"})j");
  EXPECT_FALSE(r.Event.has_value());

  CommandReply unread = CommandBodyUnreadable();
  EXPECT_EQ(unread.Status, 400);
  EXPECT_EQ(json::Encode(unread), R"({"error":"тело команды не прочитано"})");
  EXPECT_FALSE(unread.Event.has_value());
}

// Each reply is logged with its own port, so a record can be traced to its post. The closed
// channel is logged even though it leaves no journal event, while an unreadable body leaves
// neither.
TEST_F(ChannelTest, LogRecordsOfTheRoute) {
  std::ostringstream out;
  auto logger = log::Logger::ToStream(out);
  std::string b = body(envelope("reconnect"));
  LogCommandReply(logger, post(b), "127.0.0.1:5555");
  LogCommandReply(logger, post(b), "127.0.0.1:5556");
  LogCommandReply(logger, HandleCommand(nullptr, Context::Background(), b), "127.0.0.1:5557");
  LogCommandReply(logger, CommandBodyUnreadable(), "127.0.0.1:5558");
  std::string text = out.str();
  EXPECT_NE(text.find("level=INFO msg=\"команда исполнена\" op=reconnect remote=127.0.0.1:5555\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("level=WARN msg=\"команда отклонена\" op=reconnect status=409 remote=127.0.0.1:5556\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("level=WARN msg=\"команда отклонена: канал закрыт (нет корня доверия)\" remote=127.0.0.1:5557\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("5558"), std::string::npos);
}

// Each error is tried bare and wrapped in another, because callers add context on the way up and
// the status must still be found from the inner error. Errors without a status of their own, such
// as a full disk, become 500.
TEST(CommandStatus, MapsEachErrorThroughWrapping) {
  const std::pair<const Error*, int> cases[] = {
      {&ErrBadEnvelope, 400}, {&ErrNoOp, 400},         {&ErrNoNonce, 400}, {&ErrUnknownOp, 400},
      {&ErrNoSignature, 401}, {&ErrBadSignature, 401}, {&ErrExpired, 403}, {&ErrReplay, 409},
      {&ErrTooLong, 400},     {&oslayer::ErrNotImplemented, 501},
  };
  for (const auto& [err, status] : cases) {
    EXPECT_EQ(CommandStatus(*err), status) << err->message();
    EXPECT_EQ(CommandStatus(Error::wrap("снаружи", *err)), status) << err->message();
  }
  EXPECT_EQ(CommandStatus(Error("файл: нет места")), 500);
  EXPECT_EQ(CommandStatus(ErrNoTrustedKey), 500);
}

TEST(DefaultChannelWithSwap, TrustsTheBuiltInKeyAndKeepsNoncesInItsFile) {
  ::brelt::testing::TempDir dir;
  // The subdirectory does not exist yet; opening the channel or storing the first nonce has to
  // create it.
  auto path = dir / "vpn-brelt/command-replay.jsonl";
  auto os = std::make_shared<FakeOS>();
  auto ch = DefaultChannelWithSwap(os, path, nullptr);
  ASSERT_THAT(ch, IsOk());

  // No clock is passed in here, so the envelope is signed with a lifetime of five minutes instead
  // of the fixture's fixed times. Sign also chooses the nonce, which is why the test reads it back
  // from the envelope.
  auto e = Sign(OperatorKey(), "run", {{"cmd", "whoami"}}, std::chrono::minutes(5));
  ASSERT_TRUE(e.has_value());
  std::string b = Printed(*e);
  AcceptOutcome first = ch->Accept(Context::Background(), b);
  EXPECT_EQ(first.Op, "run");
  ASSERT_FALSE(first.Outcome.has_value());
  EXPECT_TRUE(first.Outcome.error().is(oslayer::ErrNotImplemented));
  // The nonce is in the file although "run" failed as not implemented.
  EXPECT_NE(platform::ReadFile(path).value_or("").find(e->Nonce), std::string::npos);

  // A second channel on the same path stands for a restart: it must learn the used nonce from the
  // file and refuse the same bytes as a replay.
  auto reopened = DefaultChannelWithSwap(os, path, nullptr);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(reopened->Accept(Context::Background(), b).Outcome.error().is(ErrReplay));
}

}  // namespace
}  // namespace brelt::command
