/*
 * Drives GapPart, which opens a narrow gap in a full network lock so that a user can log in to
 * hotel Wi-Fi, and closes it again. A fake seam supplies the probe text and records what is asked
 * of it, and a hand-moved clock steps the expiry loop. Each scenario sets the probe, calls a
 * handler or advances the clock, then compares the reply's JSON, the seam's records, the journal
 * and the state file. The loop runs on its own thread, so tests wait for its next wait to begin
 * before they look at results. Replacing the part under test needs that thread joined first.
 */
#include "captive/gap_part.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "oslayer/windows_os.h"
#include "support/support.h"

namespace brelt::captive {
namespace {

using ::brelt::testing::IsOk;
using namespace std::chrono_literals;

// A seam whose probe answers what the test sets and which records every gap
// and every re-application of the lock.
class ProbeOS : public oslayer::NotImpl {
 public:
  ProbeOS() : NotImpl("test") {}

  Result<std::string> CaptiveProbe(const Context&) override { return probe; }
  ::brelt::Status OpenGap(const Context&, const oslayer::GapSpec& spec) override {
    // The request is recorded before the answer is given, so this list counts refused gaps as well
    // as opened ones.
    gaps.push_back(spec);
    return openGap;
  }
  ::brelt::Status ApplyLock(const Context&) override {
    std::lock_guard lock(mu);
    // Failed attempts count too, which lets the retry test tell a second try from none.
    ++applyCalls;
    return applyLock;
  }
  // Reads the count under the mutex, for tests in which the loop's thread is running. Tests
  // without that thread read the field directly.
  int applied() {
    std::lock_guard lock(mu);
    return applyCalls;
  }
  void answerLock(::brelt::Status st) {
    std::lock_guard lock(mu);
    applyLock = std::move(st);
  }

  // Until a test sets a probe, the seam answers like a platform that has none.
  Result<std::string> probe = Fail(oslayer::ErrNotImplemented);
  ::brelt::Status openGap = Ok();
  ::brelt::Status applyLock = Ok();
  std::vector<oslayer::GapSpec> gaps;
  int applyCalls = 0;
  std::mutex mu;  // the expiry loop's thread re-applies the lock too
};

// Steady time that moves only when the test moves it. A wait ends when its
// time is reached or its context ends, never on its own; the test waits for
// the loop to be waiting (a condition, not a sleep) before it looks.
class HandClock : public TickerClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  // Announces the wait before blocking, even when the time has already passed, so a wait that is
  // due at once still raises the count. Returns false when the context has ended, which includes
  // the case where the time was reached as well.
  bool sleepUntil(const Context& ctx, TimePoint at) override {
    std::unique_lock lock(mu_);
    ++waits_;
    cv_.notify_all();
    // Waiting with the stop token lets a cancel wake the thread without any advance of the clock.
    // The result is the predicate's value, so a cancel before the time gives false.
    bool reached = cv_.wait(lock, ctx.stopToken(), [&] { return t_ >= at; });
    return reached && !ctx.done();
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
    // The waiting thread checks its condition only when notified, so moving the time without this
    // would leave the loop asleep.
    cv_.notify_all();
  }
  // Returns once the loop has begun its `n`th wait.
  void awaitWait(int n) {
    // The count runs over the clock's whole life and is not reset when a new loop starts, so a
    // second loop's waits continue the first one's numbers. Comparing with >= means a wait that
    // began before this call is not missed.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waits_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint t_{std::chrono::hours(1)};
  int waits_ = 0;
};

// Wall time is fixed here and is separate from HandClock's steady time. Advancing the clock makes
// a gap expire but does not change the printed end, which stays ten minutes after this instant.
const logs::Instant kNow = logs::Instant::FromCivil(std::chrono::year(2024) / 6 / 11, std::chrono::hours(10));
constexpr std::string_view kUntil = "2024-06-11T10:10:00Z";

constexpr std::string_view kGapPortalProbe =
    "CAPTIVE-ПРОБА v1 код=302\n"
    "редирект http://login.hotel.example:8080/start\n"
    "шлюз 192.168.1.1\n"
    "портал-ip 203.0.113.7\n"
    "портал-ip ::ffff:203.0.113.8\n";
constexpr std::string_view kOpenProbe = "CAPTIVE-ПРОБА v1 код=204\n";

// Serialises the reply as the route would, so the comparisons pin field order and absent fields as
// well as values.
std::string body(const Reply& r) {
  json::Writer w;
  r.write(w);
  return std::move(w).take();
}

struct Journaled {
  std::string msg;
  std::map<std::string, std::string> fields;
  bool operator==(const Journaled&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print readable events when a
// comparison fails.
void PrintTo(const Journaled& j, std::ostream* os) {
  *os << j.msg;
  for (const auto& [k, v] : j.fields) *os << " " << k << "=" << v;
}

class GapPartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<logs::Recorder> rec = logs::NewRecorder(dir_ / "logs", {});
    ASSERT_THAT(rec, IsOk());
    rec_ = *rec;
    part_ = newPart();
  }

  std::unique_ptr<GapPart> newPart() {
    return std::make_unique<GapPart>(
        os_, rec_, log::Logger::ToStream(logOut_),
        GapOptions{.StatePath = statePath_, .Clock = &clock_, .Wall = [] { return kNow; }});
  }

  // Runs the part's expiry loop on a thread of its own until the test ends.
  void startLoop() {
    // The thread reads part_ and stopLoop_ itself, so neither may be replaced while it runs.
    loop_ = std::jthread([this] { part_->expiryLoop(stopLoop_.context()); });
  }
  void TearDown() override {
    // The loop listens to this source and not to the jthread's own stop token, so joining without
    // the cancel would block for good.
    stopLoop_.cancel();
    if (loop_.joinable()) loop_.join();
  }

  // The "network" events written so far, in order.
  std::vector<Journaled> events() {
    std::vector<Journaled> out;
    auto files = rec_.spool()->Files();
    EXPECT_THAT(files, IsOk());
    // If listing the files failed, the expectation above has already reported it, and the empty
    // fallback avoids reading a value that is not there.
    for (const auto& f : files.value_or(std::vector<std::filesystem::path>{})) {
      std::string text = ::brelt::testing::ReadFile(f);
      for (std::string_view line : strings::Split(text, '\n')) {
        // The newline that ends the last record leaves an empty final piece after Split.
        if (line.empty()) continue;
        auto v = json::Parse(line);
        EXPECT_THAT(v, IsOk());
        const auto& o = v->as_object();
        EXPECT_EQ(o.at("kind").as_string(), "network");
        Journaled j{std::string(o.at("msg").as_string()), {}};
        // An event without fields, such as the login one, has no such key, and looking it up with
        // at() would throw.
        if (o.contains("fields")) {
          for (const auto& [k, val] : o.at("fields").as_object()) j.fields[std::string(k)] = val.as_string().c_str();
        }
        out.push_back(std::move(j));
      }
    }
    return out;
  }

  Context ctx_ = Context::Background();
  ::brelt::testing::TempDir dir_;
  std::shared_ptr<ProbeOS> os_ = std::make_shared<ProbeOS>();
  logs::Recorder rec_;
  std::ostringstream logOut_;
  HandClock clock_;
  // Built from dir_ in its initialiser, so dir_ must stay declared above it.
  std::filesystem::path statePath_ = dir_ / "vpn-brelt" / std::string(kGapStateFile);
  std::unique_ptr<GapPart> part_;
  CancelSource stopLoop_;
  std::jthread loop_;
};

const Journaled kOpened{"открыта узкая щель Wi-Fi отеля",
                        {{"portal", "login.hotel.example"}, {"until", std::string(kUntil)}}};
const Journaled kLoggedIn{"вход в Wi-Fi пройден — полный замок возвращён", {}};
const Journaled kClosed{"щель Wi-Fi отеля закрыта — полный замок", {}};

TEST_F(GapPartTest, OpenThenCheckAfterLoginClosesTheGap) {
  os_->probe = std::string(kGapPortalProbe);
  Reply open = part_->handleCaptiveOpen(ctx_);
  EXPECT_EQ(open.Status, 200);
  EXPECT_EQ(body(open),
            R"({"decision":"captive","reason":"проба перенаправлена на страницу входа","portal":"login.hotel.example",)"
            R"("gap_open":true,"until":"2024-06-11T10:10:00Z","allowed":["192.168.1.1","203.0.113.7","203.0.113.8"]})");
  ASSERT_EQ(os_->gaps.size(), 1u);
  // The seam receives single-host prefixes, while the reply above lists the same addresses bare.
  // The gateway comes first, then the portal addresses in probe order.
  EXPECT_EQ(os_->gaps[0].Allowed, (std::vector<std::string>{"192.168.1.1/32", "203.0.113.7/32", "203.0.113.8/32"}));
  EXPECT_EQ(os_->gaps[0].Reason, "вход в Wi-Fi: шлюз + портал");
  // Opening goes through OpenGap alone. The lock is re-applied only when a gap is to be closed.
  EXPECT_EQ(os_->applyCalls, 0);

  // While the portal still answers, the check leaves the gap alone.
  Reply still = part_->handleCaptive(ctx_);
  EXPECT_EQ(still.Status, 200);
  EXPECT_TRUE(still.Body->GapOpen);
  EXPECT_EQ(still.Body->Until, kUntil);
  EXPECT_EQ(os_->applyCalls, 0);

  os_->probe = std::string(kOpenProbe);
  Reply check = part_->handleCaptive(ctx_);
  EXPECT_EQ(check.Status, 200);
  // The 204 probe names no portal, so the name here comes from the gap that this very check
  // closes. The next check has no gap left to take it from, and its reply omits the field.
  EXPECT_EQ(body(check), R"({"decision":"open","reason":"проба вернула 204 без редиректа — сеть без портала",)"
                         R"("portal":"login.hotel.example","gap_open":false})");
  EXPECT_EQ(os_->applyCalls, 1);

  // Closed now: a further check neither re-applies the lock nor names a portal.
  EXPECT_EQ(body(part_->handleCaptive(ctx_)),
            R"({"decision":"open","reason":"проба вернула 204 без редиректа — сеть без портала","gap_open":false})");
  EXPECT_EQ(os_->applyCalls, 1);
  EXPECT_EQ(events(), (std::vector<Journaled>{kOpened, kLoggedIn}));
}

// A refusal needs no failure: the answer just has to fall short of a portal. Code 200 does not
// qualify even with addresses present, nor does a 302 without a redirect line. Each case answers
// 409 and reports the decision and reason behind it.
TEST_F(GapPartTest, OpenOnANetworkWithoutPortalIsRefused) {
  struct Case {
    std::string probe, decision, reason;
  } cases[] = {
      {std::string(kOpenProbe), "open", "проба вернула 204 без редиректа — сеть без портала"},
      {"CAPTIVE-ПРОБА v1 код=200\nшлюз 10.0.0.1\nпортал-ip 203.0.113.7",
       "unknown", "сеть ответила непонятно (код 200), поэтому щель не открываем — нажмите «Проверить сеть» ещё раз через минуту"},
      {"CAPTIVE-ПРОБА v1 код=302\nшлюз 10.0.0.1\nпортал-ip 203.0.113.7",
       "unknown", "сеть ответила непонятно (код 302), поэтому щель не открываем — нажмите «Проверить сеть» ещё раз через минуту"},
      {"мусор", "unknown", "проба captive неожиданного формата"},
  };
  for (const Case& c : cases) {
    os_->probe = c.probe;
    Reply r = part_->handleCaptiveOpen(ctx_);
    EXPECT_EQ(r.Status, 409) << c.probe;
    EXPECT_EQ(body(r), R"j({"error":"щель не открыта: сеть не похожа на Wi-Fi со страницей входа, поэтому замок остаётся полным",)j"
                       R"("decision":")" + c.decision + R"(","reason":")" + c.reason + R"(","gap_open":false})");
  }
  os_->probe = Fail("tasklist: нет такой программы");
  Reply failed = part_->handleCaptiveOpen(ctx_);
  EXPECT_EQ(failed.Status, 409);
  // The seam's own error text is replaced by a general sentence in the reply.
  EXPECT_EQ(failed.Extra[1].second, "не удалось получить от системы");
  // None of these answers got as far as the seam, and refusals of this kind leave nothing in the
  // journal.
  EXPECT_TRUE(os_->gaps.empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(GapPartTest, PortalWithPublicGatewayKeepsTheFullLock) {
  os_->probe = "CAPTIVE-ПРОБА v1 код=511\nшлюз 8.8.8.8\nпортал-ip 203.0.113.7";
  Reply r = part_->handleCaptiveOpen(ctx_);
  EXPECT_EQ(r.Status, 409);
  const std::string why = "щель: шлюз не годится (пуст, не IP, unspecified или публичный адрес)";
  EXPECT_EQ(body(r), R"j({"error":"щель не открыта: адреса страницы входа не удалось определить точно, поэтому замок остаётся полным — нажмите «Проверить сеть» ещё раз",)j"
                     R"("reason":")" + why + R"(","gap_open":false})");
  EXPECT_TRUE(os_->gaps.empty());
  EXPECT_EQ(events(),
            (std::vector<Journaled>{{"captive: щель НЕ сужена точно — держим полный замок", {{"why", why}}}}));
  EXPECT_FALSE(part_->handleCaptive(ctx_).Body->GapOpen);
}

// Closing does not depend on a remembered gap: the lock is re-applied and the event written every
// time it succeeds. A plain check differs, as it leaves the lock alone when no gap is open.
TEST_F(GapPartTest, CloseWithoutGapStillReappliesTheLock) {
  Reply r = part_->handleCaptiveClose(ctx_);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(body(r), R"({"decision":"open","reason":"полный замок восстановлен","gap_open":false})");
  EXPECT_EQ(os_->applyCalls, 1);
  EXPECT_EQ(events(), (std::vector<Journaled>{kClosed}));
}

TEST_F(GapPartTest, FailingLockLeavesTheGapOpenUntilItSucceeds) {
  os_->probe = std::string(kGapPortalProbe);
  ASSERT_EQ(part_->handleCaptiveOpen(ctx_).Status, 200);

  // From here the lock cannot be restored, so the state must go on saying the gap is open. The
  // check still answers 200, because the check itself worked, and the cause goes to the log.
  os_->applyLock = Fail("protect.ps1 on вернул код 1: нет прав");
  os_->probe = std::string(kOpenProbe);
  Reply check = part_->handleCaptive(ctx_);
  EXPECT_EQ(check.Status, 200);
  EXPECT_TRUE(check.Body->GapOpen);
  EXPECT_EQ(check.Body->Until, kUntil);
  EXPECT_NE(logOut_.str().find("captive: не удалось вернуть полный замок после входа"), std::string::npos);
  EXPECT_NE(logOut_.str().find("нет прав"), std::string::npos);

  Reply close = part_->handleCaptiveClose(ctx_);
  EXPECT_EQ(close.Status, 500);
  EXPECT_EQ(body(close), R"({"error":"вернуть полный замок не удалось; щель остаётся открытой до 2024-06-11T10:10:00Z",)"
                         R"("gap_open":true,"until":"2024-06-11T10:10:00Z"})");
  // Going back to the portal answer keeps this check from trying to close the gap again, so it
  // reports the remembered state only.
  os_->probe = std::string(kGapPortalProbe);
  EXPECT_TRUE(part_->handleCaptive(ctx_).Body->GapOpen);
  EXPECT_EQ(events(), (std::vector<Journaled>{kOpened}));

  os_->applyLock = Ok();
  EXPECT_EQ(part_->handleCaptiveClose(ctx_).Status, 200);
  EXPECT_FALSE(part_->handleCaptive(ctx_).Body->GapOpen);
  // The two failed attempts in between left no event, so the journal records closing only once the
  // lock is really back.
  EXPECT_EQ(events(), (std::vector<Journaled>{kOpened, kClosed}));
}

// A check whose lock operation is missing once closed the gap in its state
// and journaled "полный замок возвращён" though nothing had been re-applied.
TEST_F(GapPartTest, CheckWithoutALockOperationKeepsSayingTheGapIsOpen) {
  os_->probe = std::string(kGapPortalProbe);
  ASSERT_EQ(part_->handleCaptiveOpen(ctx_).Status, 200);
  // The error is wrapped, so it has to be recognised through its cause and not by its text.
  os_->applyLock = Fail(Error::wrap("замок", oslayer::ErrNotImplemented));
  os_->probe = std::string(kOpenProbe);
  Reply check = part_->handleCaptive(ctx_);
  EXPECT_EQ(body(check), R"({"decision":"open","reason":"проба вернула 204 без редиректа — сеть без портала",)"
                         R"("portal":"login.hotel.example","gap_open":true,"until":"2024-06-11T10:10:00Z"})");
  EXPECT_EQ(events(), (std::vector<Journaled>{kOpened}));
  EXPECT_NE(logOut_.str().find("полный замок после входа не вернуть — на этой системе не реализовано"),
            std::string::npos);

  Reply close = part_->handleCaptiveClose(ctx_);
  // A missing operation gives 501 where a failing one gives 500. The text also tells the user to
  // switch protection on elsewhere, since trying again would not help.
  EXPECT_EQ(close.Status, 501);
  EXPECT_EQ(body(close), R"j({"error":"captive: на этом компьютере брельт пока не умеет возвращать замок сам — включите защиту в программе защиты; )j"
                         R"(щель остаётся открытой до 2024-06-11T10:10:00Z","gap_open":true,)"
                         R"("until":"2024-06-11T10:10:00Z"})");
}

TEST_F(GapPartTest, FailedOpenGapLeavesStateClosed) {
  os_->probe = std::string(kGapPortalProbe);
  os_->openGap = Fail(Error::wrap("щель", oslayer::ErrNotImplemented));
  Reply r = part_->handleCaptiveOpen(ctx_);
  EXPECT_EQ(r.Status, 501);
  EXPECT_EQ(body(r),
            R"j({"error":"captive: на этом компьютере брельт пока не умеет открывать щель для входа — замок остаётся полным; чтобы войти в сеть, временно выключите защиту в программе защиты","gap_open":false})j");
  // The state is written before the seam is asked, so a refusal has to take the file away again. A
  // file left behind would make the next start believe a gap is open.
  EXPECT_FALSE(std::filesystem::exists(statePath_));

  os_->openGap = Fail("брандмауэр отказал");
  r = part_->handleCaptiveOpen(ctx_);
  EXPECT_EQ(r.Status, 500);
  // The firewall's own message stays out of the reply and is looked for in the log instead.
  EXPECT_EQ(body(r), R"({"error":"щель применить не удалось","gap_open":false})");
  EXPECT_FALSE(std::filesystem::exists(statePath_));
  EXPECT_NE(logOut_.str().find("captive: OpenGap не удался"), std::string::npos);
  EXPECT_NE(logOut_.str().find("брандмауэр отказал"), std::string::npos);

  EXPECT_FALSE(part_->handleCaptive(ctx_).Body->GapOpen);
  EXPECT_TRUE(events().empty());
}

TEST_F(GapPartTest, OpenAgainReplacesThePortal) {
  os_->probe = std::string(kGapPortalProbe);
  ASSERT_EQ(part_->handleCaptiveOpen(ctx_).Status, 200);
  // There is no redirect line this time. Code 511 is enough to open the gap, but the portal name
  // is then empty and the reply leaves it out.
  os_->probe = "CAPTIVE-ПРОБА v1 код=511\nшлюз 10.0.0.1\nпортал-ip 198.51.100.1";
  Reply again = part_->handleCaptiveOpen(ctx_);
  EXPECT_EQ(body(again), R"({"decision":"captive","reason":"HTTP 511 — требуется вход в сеть","gap_open":true,)"
                         R"("until":"2024-06-11T10:10:00Z","allowed":["10.0.0.1","198.51.100.1"]})");
  EXPECT_EQ(os_->gaps.size(), 2u);
  // The check names the gap's portal (now none) when the probe finds none.
  os_->probe = "CAPTIVE-ПРОБА v1 код=200";
  // Code 200 is a neutral answer, neither a portal nor an open network, so the check reports the
  // gap without trying to close it. Other tests use the same probe for that purpose.
  Reply check = part_->handleCaptive(ctx_);
  EXPECT_EQ(check.Body->Portal, "");
  EXPECT_TRUE(check.Body->GapOpen);
  EXPECT_EQ(events(), (std::vector<Journaled>{
                          kOpened, {"открыта узкая щель Wi-Fi отеля", {{"portal", ""}, {"until", std::string(kUntil)}}}}));
}

TEST_F(GapPartTest, PortalHostFromTheNetworkIsBounded) {
  // The two-byte letter put in below takes the place of two x's at offsets 255 and 256, so the
  // length stays 5000. A cut that falls between those bytes has to move back, leaving 255 x's.
  std::string longTarget(5000, 'x');
  // A multi-byte character straddling the bound is not cut in half.
  longTarget.replace(255, 2, "ж");
  os_->probe = "CAPTIVE-ПРОБА v1 код=302\nредирект " + longTarget + "\nшлюз 10.0.0.1\nпортал-ip 198.51.100.1";
  Reply r = part_->handleCaptiveOpen(ctx_);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body->Portal, std::string(255, 'x'));
  ASSERT_EQ(events().size(), 1u);
  // The journal carries the shortened name too, so a network cannot swell the event file through
  // its redirect.
  EXPECT_EQ(events()[0].fields.at("portal"), std::string(255, 'x'));
}

// A failed open while a gap was open once answered as if the full lock
// were in place; every refusal now says the earlier gap stays open and
// until when, in its text and in "gap_open" and "until".
TEST_F(GapPartTest, FailedOpenWhileAGapIsOpenSaysTheGapStaysOpen) {
  os_->probe = std::string(kGapPortalProbe);
  ASSERT_EQ(part_->handleCaptiveOpen(ctx_).Status, 200);
  // This clause goes inside the error text before its closing quote, while the next constant is
  // the tail of the JSON that every refusal shares.
  const std::string stays = std::string("; прежняя щель остаётся открытой до ") + std::string(kUntil);
  const std::string state = R"("gap_open":true,"until":"2024-06-11T10:10:00Z"})";
  const std::string badGateway = "щель: шлюз не годится (пуст, не IP, unspecified или публичный адрес)";
  struct Case {
    const char* name;
    std::string probe;
    ::brelt::Status openGap;
    int status;
    std::string body;
  };
  // The first two cases are refused before the seam is asked, so their seam answer is not used.
  // The last two fail in the seam itself, after the new state was written, and the earlier gap's
  // record must survive that.
  const Case cases[] = {
      {"open network", std::string(kOpenProbe), Ok(), 409,
       R"j({"error":"щель не открыта: сеть не похожа на Wi-Fi со страницей входа, поэтому замок остаётся полным)j" + stays +
           R"(","decision":"open","reason":"проба вернула 204 без редиректа — сеть без портала",)" + state},
      {"not narrow", "CAPTIVE-ПРОБА v1 код=511\nшлюз 8.8.8.8\nпортал-ip 203.0.113.7", Ok(), 409,
       R"j({"error":"щель не открыта: адреса страницы входа не удалось определить точно — нажмите «Проверить сеть» ещё раз)j" + stays + R"(","reason":")" +
           badGateway + R"(",)" + state},
      {"seam fails", std::string(kGapPortalProbe), Fail("брандмауэр отказал"), 500,
       R"({"error":"щель применить не удалось)" + stays + R"(",)" + state},
      {"seam lacks the operation", std::string(kGapPortalProbe), Fail(oslayer::ErrNotImplemented), 501,
       R"j({"error":"captive: на этом компьютере брельт пока не умеет открывать щель для входа — замок остаётся полным; чтобы войти в сеть, временно выключите защиту в программе защиты)j" + stays + R"(",)" +
           state},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_->probe = c.probe;
    os_->openGap = c.openGap;
    Reply r = part_->handleCaptiveOpen(ctx_);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(body(r), c.body);
    // The earlier gap and its file are still there.
    EXPECT_TRUE(std::filesystem::exists(statePath_));
    // An open-network answer here would re-apply the lock and close the gap, and the following
    // cases would then start without one.
    os_->probe = "CAPTIVE-ПРОБА v1 код=200";
    EXPECT_TRUE(part_->handleCaptive(ctx_).Body->GapOpen);
  }
  // Of the four refusals only the one about imprecise addresses is journaled, and its text differs
  // from the one used when no earlier gap exists.
  EXPECT_EQ(events(), (std::vector<Journaled>{
                          kOpened,
                          {"captive: щель НЕ сужена точно — новая не открыта, прежняя щель остаётся открытой",
                           {{"why", badGateway}, {"until", std::string(kUntil)}}}}));
}

// The state file exists exactly while a gap may be applied: written before
// the seam is asked, gone once the full lock is back.
TEST_F(GapPartTest, StateFileFollowsTheGap) {
  os_->probe = std::string(kGapPortalProbe);
  ASSERT_EQ(part_->handleCaptiveOpen(ctx_).Status, 200);
  EXPECT_EQ(::brelt::testing::ReadFile(statePath_),
            R"({"portal":"login.hotel.example","until":"2024-06-11T10:10:00Z"})"
            "\n");
#ifndef _WIN32
  // Masking with all leaves the permission bits, so the file must be readable and writable by its
  // owner and nobody else.
  EXPECT_EQ(std::filesystem::status(statePath_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  ASSERT_EQ(part_->handleCaptiveClose(ctx_).Status, 200);
  EXPECT_FALSE(std::filesystem::exists(statePath_));

  // Without a place to remember it, no gap is opened at all.
  ::brelt::testing::WriteFile(dir_ / "not-a-folder", "");
  // The state path runs through a regular file, so its folder cannot be created and the write
  // fails whatever the user's rights.
  GapPart homeless(os_, rec_, log::Logger::Discard(),
                   GapOptions{.StatePath = dir_ / "not-a-folder" / "captive-gap.json", .Clock = &clock_});
  Reply r = homeless.handleCaptiveOpen(ctx_);
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(body(r), R"j({"error":"щель не открыта: её состояние не удалось записать, поэтому замок остаётся полным",)j"
                     R"("gap_open":false})");
  // The count is still the one from the first opening. The seam was not asked, which shows the
  // record is written before the gap is requested.
  EXPECT_EQ(os_->gaps.size(), 1u);
}

// Nothing closed a gap once but a later check or the close route; now it
// closes by itself when its time is up.
TEST_F(GapPartTest, GapClosesByItselfWhenItsTimeIsUp) {
  // The loop starts before there is a gap, so the opening has to wake it from an idle wait.
  // Otherwise the second wait would not begin and the test would hang.
  startLoop();
  clock_.awaitWait(1);  // idle: no gap yet
  os_->probe = std::string(kGapPortalProbe);
  ASSERT_EQ(part_->handleCaptiveOpen(ctx_).Status, 200);
  clock_.awaitWait(2);  // woken by the opening, now waiting for its end
  // One second before the end nothing may happen yet. The portal probe is kept so that the check
  // does not close the gap on its own account.
  clock_.advance(kDefaultGapLimit - 1s);
  os_->probe = std::string(kGapPortalProbe);
  EXPECT_TRUE(part_->handleCaptive(ctx_).Body->GapOpen);
  EXPECT_EQ(os_->applied(), 0);

  clock_.advance(1s);
  // The third wait starts only after the loop has finished closing, so the state, file and journal
  // read below are complete.
  clock_.awaitWait(3);  // closed, idle again
  EXPECT_EQ(os_->applied(), 1);
  // The network still shows its login page, so the decision remains "captive" although the gap is
  // closed.
  EXPECT_EQ(body(part_->handleCaptive(ctx_)),
            R"({"decision":"captive","reason":"проба перенаправлена на страницу входа","portal":"login.hotel.example",)"
            R"("gap_open":false})");
  EXPECT_FALSE(std::filesystem::exists(statePath_));
  EXPECT_EQ(events(), (std::vector<Journaled>{kOpened,
                                              {"щель Wi-Fi отеля закрыта по истечении срока — полный замок",
                                               {{"portal", "login.hotel.example"}}}}));
}

TEST_F(GapPartTest, LoopRetriesAFailedLockAndStopsAskingASeamWithoutOne) {
  os_->probe = std::string(kGapPortalProbe);
  ASSERT_EQ(part_->handleCaptiveOpen(ctx_).Status, 200);
  os_->answerLock(Fail("protect.ps1 on вернул код 1"));
  // The gap is already open when the loop starts, so its first wait is for the gap's end and not
  // an idle one.
  startLoop();
  clock_.awaitWait(1);
  clock_.advance(kDefaultGapLimit);
  clock_.awaitWait(2);  // failed, waiting to try again
  EXPECT_EQ(os_->applied(), 1);
  EXPECT_TRUE(part_->handleCaptive(ctx_).Body->GapOpen);
  EXPECT_NE(logOut_.str().find("captive: щель по сроку не закрыта, повтор через 30 с"), std::string::npos);

  os_->answerLock(Fail(Error::wrap("замок", oslayer::ErrNotImplemented)));
  // Advancing by exactly the retry pause makes the second attempt due. This time the seam reports
  // that it has no such operation.
  clock_.advance(GapPart::kRetry);
  clock_.awaitWait(3);  // the seam cannot: no further tries
  clock_.advance(std::chrono::hours(2));
  // A fourth wait proves that the loop did wake during those two hours. The count of 2 below then
  // shows that it woke without asking the seam again, though the gap is still reported open.
  clock_.awaitWait(4);
  EXPECT_EQ(os_->applied(), 2);
  EXPECT_TRUE(part_->handleCaptive(ctx_).Body->GapOpen);
  // The first failure, which is retried, writes no event. Giving up writes one, because the gap
  // then stays open past its time.
  EXPECT_EQ(events(),
            (std::vector<Journaled>{
                kOpened,
                {"щель Wi-Fi отеля НЕ закрыта по сроку: возврат замка на этой системе не реализован",
                 {{"portal", "login.hotel.example"}}}}));
}

// A restart once forgot an open gap; the state file an earlier run left
// makes the next start close it at once.
TEST_F(GapPartTest, EarlierRunsGapIsClosedAtStart) {
  os_->probe = std::string(kGapPortalProbe);
  ASSERT_EQ(part_->handleCaptiveOpen(ctx_).Status, 200);
  // Destroying the part neither closes the gap nor removes its file, just like a service that
  // stops suddenly.
  part_.reset();  // the run ends without closing its gap
  ASSERT_TRUE(std::filesystem::exists(statePath_));

  part_ = newPart();
  os_->probe = "CAPTIVE-ПРОБА v1 код=200";
  // The new part learned of the gap from the file alone, and says so before its loop has run.
  EXPECT_TRUE(part_->handleCaptive(ctx_).Body->GapOpen);
  startLoop();
  clock_.awaitWait(2);  // the first wait is due at once; the second comes after the close
  EXPECT_EQ(os_->applied(), 1);
  EXPECT_FALSE(part_->handleCaptive(ctx_).Body->GapOpen);
  EXPECT_FALSE(std::filesystem::exists(statePath_));
  // The portal name in this event was read back from the file, since the part that opened the gap
  // is gone.
  EXPECT_EQ(events(), (std::vector<Journaled>{kOpened,
                                              {"щель прошлого запуска службы закрыта при старте — полный замок",
                                               {{"portal", "login.hotel.example"}}}}));

  // An unreadable file still means a gap may be applied.
  ::brelt::testing::WriteFile(statePath_, "not json");
  // The order matters: cancel, join, then replace the source and the part. The old thread uses
  // both, and a loop given the cancelled source would end at once.
  stopLoop_.cancel();
  loop_.join();
  stopLoop_ = CancelSource();
  part_ = newPart();
  startLoop();
  // The first loop used waits 1 and 2. This loop's wait 3 is due at once, and wait 4 follows the
  // close.
  clock_.awaitWait(4);
  EXPECT_EQ(os_->applied(), 2);
  EXPECT_FALSE(std::filesystem::exists(statePath_));
}

// A platform whose seam has no captive probe.
TEST(GapPartWithoutSeamTest, CheckIsUnknownAndOpenIs501) {
  // With default options and no working probe the two routes part ways: a check is still a valid
  // question and answers 200 with "unknown", while opening needs an operation the platform lacks
  // and answers 501.
  GapPart part(std::make_shared<oslayer::NotImpl>("darwin"), logs::Recorder(), log::Logger::Discard());
  Reply check = part.handleCaptive(Context::Background());
  EXPECT_EQ(check.Status, 200);
  EXPECT_EQ(body(check), R"({"decision":"unknown","reason":"проверка сети на этом компьютере пока не работает: )"
                         R"(этой версии брельта она недоступна; чтобы войти в сеть отеля, временно выключите )"
                         R"(защиту в программе защиты","gap_open":false})");
  Reply open = part.handleCaptiveOpen(Context::Background());
  EXPECT_EQ(open.Status, 501);
  EXPECT_EQ(body(open), R"j({"error":"captive: на этом компьютере брельт пока не умеет открывать щель для входа — замок остаётся полным; чтобы войти в сеть, временно выключите защиту в программе защиты",)j"
                        R"("gap_open":false})");
}

// Whatever the probe prints, every gap handed to the seam holds one to nine
// prefixes, each a single unicast IPv4 host (/32, dotted) or IPv6 host
// (/128, not IPv4-mapped).
TEST(GapPartPropertyTest, NoGapEverHoldsARange) {
  // The pool mixes usable hosts with addresses that must not pass as they stand: mapped, zoned,
  // loopback, multicast, unspecified and broadcast ones, whole ranges, and text that is no
  // address.
  const std::vector<std::string> addrs = {
      "10.0.0.1", "192.168.1.1", "100.64.0.1", "169.254.0.1", "fe80::1%wlan0", "fd00::1", "::ffff:10.0.0.2",
      "::ffff:8.8.8.8", "8.8.8.8", "127.0.0.1", "::1", "0.0.0.0", "::", "224.0.0.1", "ff02::1", "2001:db8::1",
      "::ffff:0.0.0.0", "255.255.255.255", "10.0.0.0/24", "::/0", "x", "", "203.0.113.9", "198.51.100.7",
      "192.0.2.33", "172.16.5.5", "2001:db8::9", "203.0.113.200", "10.20.30.40", "fd12::34"};
  const std::vector<std::string> heads = {"CAPTIVE-ПРОБА v1 код=302", "CAPTIVE-ПРОБА v1 код=511",
                                          "CAPTIVE-ПРОБА v1 код=204", "CAPTIVE-ПРОБА v1 код=200",
                                          "CAPTIVE-ПРОБА v1 код=399", "CAPTIVE-ПРОБА v1 код=600"};
  const std::vector<std::string> redirects = {"http://p.example/", "http://[2001:db8::1]:81/", "/login", ""};
  // A fixed seed makes each run produce the same probes. Taking remainders of the generator's
  // output, and not using a library distribution, keeps the sequence the same across standard
  // libraries.
  std::mt19937 rng(20240611);
  auto pick = [&rng](const std::vector<std::string>& v) { return v[rng() % v.size()]; };

  auto os = std::make_shared<ProbeOS>();
  GapPart part(os, logs::Recorder(), log::Logger::Discard());
  int opened = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    if (rng() % 20 != 0) text += pick(heads) + "\n";
    if (rng() % 2) text += "редирект " + pick(redirects) + "\n";
    // One probe in ten has two gateways. Of the rest, one in six has none and the others have one,
    // so roughly 75 in 100 carry the single gateway a normal answer has.
    int gateways = rng() % 10 == 0 ? 2 : rng() % 6 == 0 ? 0 : 1;
    for (int g = 0; g < gateways; ++g) text += "шлюз " + pick(addrs) + "\n";
    // Zero to eleven portal lines, so some probes offer more addresses than the nine prefixes a
    // gap may hold.
    int portals = static_cast<int>(rng() % 12);
    for (int p = 0; p < portals; ++p) text += "портал-ip " + pick(addrs) + "\n";
    if (rng() % 30 == 0) text += "лишнее\n";
    os->probe = text;
    if (part.handleCaptiveOpen(Context::Background()).Status == 200) ++opened;
  }
  for (const oslayer::GapSpec& gap : os->gaps) {
    // The lower bound checked is two prefixes, so a gap with a single address fails here.
    ASSERT_GE(gap.Allowed.size(), 2u);
    ASSERT_LE(gap.Allowed.size(), 9u);
    for (const std::string& p : gap.Allowed) {
      bool v6 = p.find(':') != std::string::npos;
      EXPECT_TRUE(p.ends_with(v6 ? "/128" : "/32")) << p;
      // No address in the pool contains ffff except the mapped ones, so finding it means that a
      // mapped address was passed on unconverted.
      EXPECT_EQ(p.find("ffff"), std::string::npos) << p;
      EXPECT_EQ(p.find('%'), std::string::npos) << p;
      Prefix parsed = Prefix::Parse(p);
      ASSERT_TRUE(parsed.IsValid()) << p;
      EXPECT_EQ(parsed.Bits(), parsed.Address().BitLen()) << p;
      EXPECT_TRUE(parsed.Address().IsUnicast()) << p;
    }
  }
  // The fake seam records every request and accepts it, so each recorded gap must match one reply
  // of 200.
  EXPECT_EQ(static_cast<int>(os->gaps.size()), opened);
  // The generator does reach the seam, so the loop above checked something.
  EXPECT_GT(opened, 20);
}

}  // namespace
}  // namespace brelt::captive
