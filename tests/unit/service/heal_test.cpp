/*
 * Drives the heal pass and the privileged lock route of a running server against a scripted
 * desktop, and checks the reply, the desktop calls and the journal together. A test scripts `os_`,
 * starts the server with StartWith, then either posts to a route or runs healLoop directly. The
 * server's calls land in the counters of the shared `os_`, and its events land in the spool behind
 * `rec_`, which Journal reads back from disk. StartWith has to come before Post and Journal,
 * because it fills `rec_` and starts the server whose address Post uses.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "heal/loop.h"
#include "http/client.h"
#include "logs/recorder.h"
#include "oslayer/os.h"
#include "service/server.h"
#include "service_fixture.h"

namespace brelt::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using oslayer::HappState;
using oslayer::LockState;

// Carries no ErrNotImplemented, so the server must report it as a real failure: `failed` is true
// in a heal reply, and the privileged route answers 500.
const Error kBroken{"сломано"};

// ErrNotImplemented sits under another message here, so the cases using it pass only if the server
// looks through the wrapping instead of comparing the outermost error.
Error notImplemented() { return Error::wrap("обёртка", oslayer::ErrNotImplemented); }

// A desktop whose answers the test sets and whose calls it counts. Handlers
// call it from their own threads.
class ScriptedOS : public oslayer::NotImpl {
 public:
  ScriptedOS() : NotImpl("windows") {}

  void SetLock(Result<LockState> r) { set(lock_, std::move(r)); }
  void SetApply(::brelt::Status r) { set(apply_, std::move(r)); }
  void SetHapp(Result<HappState> r) { set(happ_, std::move(r)); }
  void SetReconnect(::brelt::Status r) { set(reconnect_, std::move(r)); }

  // Default answers (everything in order) and zero counts.
  void Reset() {
    // The hook set by OnPass is left in place; only answers and counters go back to their
    // defaults.
    SetLock(LockState{true, "on"});
    SetApply({});
    SetHapp(HappState{true, true, true, "split", ""});
    SetReconnect({});
    for (auto* n : {&lockCalls, &applyCalls, &removeCalls, &statusCalls, &reconnectCalls, &routingCalls}) *n = 0;
  }

  // Called on every LockStatus, i.e. once a pass.
  void OnPass(std::function<void()> f) { set(onPass_, std::move(f)); }

  Result<LockState> LockStatus(const Context&) override {
    ++lockCalls;
    // `get` hands back a copy, so the hook runs with `mu_` released and may itself call the
    // setters. It runs before the answer is fetched, so an answer set by the hook already counts
    // for this call.
    if (auto f = get(onPass_)) f();
    return get(lock_);
  }
  ::brelt::Status ApplyLock(const Context&) override {
    ++applyCalls;
    return get(apply_);
  }
  ::brelt::Status RemoveLock(const Context&) override {
    ++removeCalls;
    return {};
  }
  Result<HappState> Status(const Context&) override {
    ++statusCalls;
    return get(happ_);
  }
  ::brelt::Status Reconnect(const Context&) override {
    ++reconnectCalls;
    return get(reconnect_);
  }
  ::brelt::Status SetRouting(const Context&, const std::string&) override {
    ++routingCalls;
    return {};
  }

  // Atomic because the server's threads increment them while the test thread reads and resets
  // them; `mu_` does not cover them.
  std::atomic<int> lockCalls{0}, applyCalls{0}, removeCalls{0}, statusCalls{0}, reconnectCalls{0},
      routingCalls{0};

 private:
  // Setter and getter share one mutex, so an answer can be swapped while a handler is asking for
  // it. `get` returns by value for the same reason: a reference would be read after the lock is
  // gone.
  template <class T>
  void set(T& slot, T value) {
    std::lock_guard lk(mu_);
    slot = std::move(value);
  }
  template <class T>
  T get(const T& slot) {
    std::lock_guard lk(mu_);
    return slot;
  }

  std::mutex mu_;
  Result<LockState> lock_ = LockState{true, "on"};
  ::brelt::Status apply_;
  Result<HappState> happ_ = HappState{true, true, true, "split", ""};
  ::brelt::Status reconnect_;
  std::function<void()> onPass_;
};

class HealTest : public testing::ServiceFixture {
 protected:
  // `routing` is the wanted routing; an empty string means none is wanted, and the heal pass then
  // has no routing step. The ASSERT here leaves only this helper, not the calling test.
  void StartWith(std::string routing) {
    auto rec = logs::NewRecorder(Dir() / "logs", {});
    ASSERT_TRUE(rec.has_value()) << rec.error().message();
    rec_ = *rec;
    Config cfg = BaseConfig();
    cfg.Privileged = os_;
    cfg.Routing = std::move(routing);
    cfg.Recorder = rec_;
    Start(std::move(cfg));
  }

  Result<http::ClientResponse> Post(const std::string& target, std::string body) {
    http::Client c(20s);
    http::ClientRequest req;
    req.method = "POST";
    req.host = srv_->Addr();
    req.target = target;
    req.headers = Bearer();
    req.body = std::move(body);
    return c.Do(Context::Background(), req);
  }

  // Every journal line, in file order.
  std::vector<std::string> Journal() {
    // A failed listing is recorded as a test failure and then read as an empty journal, so the
    // caller goes on without touching a missing value.
    auto files = rec_.spool()->Files();
    EXPECT_TRUE(files.has_value());
    std::vector<std::string> lines;
    for (const auto& f : files.value_or(std::vector<std::filesystem::path>{})) {
      std::ifstream in(f, std::ios::binary);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  // Shared with the server's config, so the test can change answers and read counts while the
  // server is running.
  std::shared_ptr<ScriptedOS> os_ = std::make_shared<ScriptedOS>();
  logs::Recorder rec_;
};

// The part of a journal line after its varying start, cut just before the value of `fields`. Tests
// append the expected object and match with EndsWith, which keeps the timestamp out of the
// comparison.
constexpr const char* kHealEvent = R"(,"kind":"heal","msg":"проход самолечения","fields":)";

TEST_F(HealTest, HealRouteRunsOnePassAndJournalsOnlyChangesAndFailures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedOS&)> setup;
    const char* reply;
    const char* eventFields;  // null: no event
  } cases[] = {
      {"everything in order", [](ScriptedOS&) {},
       R"({"changed":false,"failed":false,"steps":[{"name":"lock","changed":false,"gated":false},)"
       R"({"name":"tunnel","changed":false,"gated":false},{"name":"routing","changed":false,"gated":false}]})",
       nullptr},
      {"lock off is re-applied", [](ScriptedOS& os) { os.SetLock(LockState{false, "off"}); },
       R"({"changed":true,"failed":false,"steps":[{"name":"lock","changed":true,"gated":false},)"
       R"({"name":"tunnel","changed":false,"gated":false},{"name":"routing","changed":false,"gated":false}]})",
       R"({"changed":"true","failed":"false"}})"},
      {"lock status fails, later steps still run",
       [](ScriptedOS& os) {
         // Two things in one pass: the lock answer is an error, while the second HappState flag is
         // false and makes the tunnel step act. The reply must therefore carry `changed` and
         // `failed` both true.
         os.SetLock(Fail(kBroken));
         os.SetHapp(HappState{true, false, true, "split", ""});
       },
       R"({"changed":true,"failed":true,"steps":[{"name":"lock","changed":false,"gated":false,"error":"сломано"},)"
       R"({"name":"tunnel","changed":true,"gated":false},{"name":"routing","changed":false,"gated":false}]})",
       R"({"changed":"true","failed":"true"}})"},
      {"nothing implemented is gated, not failed",
       [](ScriptedOS& os) {
         os.SetLock(Fail(notImplemented()));
         os.SetHapp(Fail(notImplemented()));
       },
       R"({"changed":false,"failed":false,"steps":[{"name":"lock","changed":false,"gated":true},)"
       R"({"name":"tunnel","changed":false,"gated":true},{"name":"routing","changed":false,"gated":true}]})",
       nullptr},
  };
  // The same "split" that the default HappState reports, so the routing step finds nothing to
  // change.
  StartWith("split");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_->Reset();
    c.setup(*os_);
    // One server and one journal serve all cases, so lines pile up and each case compares against
    // the count before its own request.
    const size_t before = Journal().size();

    auto r = Post("/api/v1/heal", "this body is never read");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(c.reply) + "\n");
    // Exactly one call each shows that one request runs one pass, and that a failed lock step does
    // not keep the tunnel step from asking for its status.
    EXPECT_EQ(os_->lockCalls, 1);
    EXPECT_EQ(os_->statusCalls, 1);

    std::vector<std::string> journal = Journal();
    if (c.eventFields == nullptr) {
      EXPECT_EQ(journal.size(), before);
      continue;
    }
    // Must be an ASSERT: `back()` on an empty journal would be undefined.
    ASSERT_EQ(journal.size(), before + 1);
    EXPECT_THAT(journal.back(), EndsWith(std::string(kHealEvent) + c.eventFields));
  }
}

TEST_F(HealTest, WithoutWantedRoutingTwoStepsRunAndTheLockIsReappliedOnce) {
  os_->SetLock(LockState{false, "off"});
  StartWith("");
  auto r = Post("/api/v1/heal", "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body,
            R"({"changed":true,"failed":false,"steps":[{"name":"lock","changed":true,"gated":false},)"
            R"({"name":"tunnel","changed":false,"gated":false}]})"
            "\n");
  // The scripted lock still says "off" after ApplyLock, so a pass that retried until the lock was
  // on would count more than one here.
  EXPECT_EQ(os_->applyCalls, 1);
  EXPECT_EQ(os_->routingCalls, 0);
  std::vector<std::string> journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_THAT(journal[0], ::testing::StartsWith(R"({"time":")"));
  EXPECT_THAT(journal[0], EndsWith(std::string(kHealEvent) + R"({"changed":"true","failed":"false"}})"));
}

TEST_F(HealTest, PrivilegedRouteAnswersEachOp) {
  const std::string refused = "отклонено снятие защиты по токену (барьер Ф1)";
  // Key and value are matched differently: the key `OP` is accepted for `op`, but the value
  // `Remove-Lock` is an unknown op and gets 400.
  struct Case {
    const char* name;
    std::string body;
    ::brelt::Status apply;
    int status;
    std::string reply;
    int applyCalls;
    std::string lockEvent;  // empty: no event
  } cases[] = {
      {"remove-lock is refused", R"({"op":"remove-lock"})", {}, 403,
       R"({"error":"снятие защиты по локальному токену запрещено (барьер Ф1): запустите `brelt unprotect` )"
       R"(с правами администратора"})",
       0, refused},
      {"remove-lock, key in other case", R"({"OP":"remove-lock","extra":1})", {}, 403,
       R"({"error":"снятие защиты по локальному токену запрещено (барьер Ф1): запустите `brelt unprotect` )"
       R"(с правами администратора"})",
       0, refused},
      {"apply-lock", R"({"op":"apply-lock"})", {}, 200, R"({"result":"ok"})", 1,
       "замок переустановлен (apply-lock)"},
      {"apply-lock not implemented", R"({"op":"apply-lock"})", Fail(notImplemented()), 501,
       R"~({"error":"на этом компьютере брельт пока не умеет ставить замок сам: включите защиту в программе защиты"})~", 1,
       ""},
      {"apply-lock fails", R"({"op":"apply-lock"})", Fail(kBroken), 500,
       R"({"error":"привилегированный вызов не удался"})", 1, ""},
      {"empty op", R"({"op":""})", {}, 400, R"({"error":"не указан op"})", 0, ""},
      {"no op", "{}", {}, 400, R"({"error":"не указан op"})", 0, ""},
      {"unknown op", R"({"op":"Remove-Lock"})", {}, 400, R"({"error":"неизвестный op: Remove-Lock"})", 0, ""},
      {"not JSON", "op=remove-lock", {}, 400, R"({"error":"тело не JSON"})", 0, ""},
      {"op not a text", R"({"op":1})", {}, 400, R"({"error":"тело не JSON"})", 0, ""},
      {"not an object", R"(["apply-lock"])", {}, 400, R"({"error":"тело не JSON"})", 0, ""},
      // Only the first 4096 bytes are read, which cuts this object short.
      {"longer than 4096 bytes", R"({"op":"apply-lock","pad":")" + std::string(4096, 'x') + R"("})", {}, 400,
       R"({"error":"тело не JSON"})", 0, ""},
  };
  StartWith("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_->Reset();
    // Has to follow Reset, which would put the successful answer back.
    os_->SetApply(c.apply);
    const size_t before = Journal().size();

    auto r = Post("/api/v1/privileged", c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply + "\n");
    EXPECT_EQ(os_->applyCalls, c.applyCalls);
    // Holds for every row: even a well-formed remove-lock never reaches the desktop. The zero
    // `lockCalls` below shows that apply-lock does not run a heal pass on the side.
    EXPECT_EQ(os_->removeCalls, 0);
    EXPECT_EQ(os_->lockCalls, 0);

    std::vector<std::string> journal = Journal();
    if (c.lockEvent.empty()) {
      EXPECT_EQ(journal.size(), before);
      continue;
    }
    ASSERT_EQ(journal.size(), before + 1);
    // A lock event has no `fields`, so the line closes right after the message.
    EXPECT_THAT(journal.back(), EndsWith(R"(,"kind":"lock","msg":")" + c.lockEvent + "\"}"));
  }
}

TEST_F(HealTest, RefusedRemovalIsLoggedWithTheCallersAddress) {
  StartWith("");
  ClearLog();
  auto r = Post("/api/v1/privileged", R"({"op":"remove-lock"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 403);
  std::istringstream lines(Log());
  std::string warning;
  for (std::string line; std::getline(lines, line);) {
    // Stays empty if no line matches, and the expectations below then fail.
    if (line.find("барьер Ф1") != std::string::npos) warning = line;
  }
  EXPECT_THAT(warning, HasSubstr("level=WARN"));
  EXPECT_THAT(warning, HasSubstr(R"~(msg="отклонено снятие защиты по токену (барьер Ф1)")~"));
  // Stops at the colon because the client's port differs from run to run.
  EXPECT_THAT(warning, HasSubstr("remote=127.0.0.1:"));
}

TEST_F(HealTest, PrivilegedAndHealAreTokenGuardedPosts) {
  StartWith("");
  // GET carries a valid token, so its 405 comes from the method alone; POST carries no headers, so
  // its 401 comes from the missing token. The zero counts at the end show that neither got as far
  // as the desktop.
  for (const char* path : {"/api/v1/privileged", "/api/v1/heal"}) {
    SCOPED_TRACE(path);
    auto get = Call("GET", path, Bearer());
    ASSERT_TRUE(get.has_value()) << get.error().message();
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->headers.Get("Allow"), "POST");
    auto anon = Call("POST", path, http::Headers());
    ASSERT_TRUE(anon.has_value()) << anon.error().message();
    EXPECT_EQ(anon->status, 401);
  }
  EXPECT_EQ(os_->lockCalls, 0);
  EXPECT_EQ(os_->applyCalls, 0);
}

// A clock that never waits: each sleep jumps to the time asked for, and the
// context is cancelled once `sleeps` sleeps were asked for.
class JumpClock : public heal::LoopClock {
 public:
  // `sleeps` must be at least 1: the count is lowered before it is compared with zero, so starting
  // from 0 would step past it and not cancel.
  JumpClock(CancelSource& stop, int sleeps) : stop_(stop), left_(sleeps) {}

  TimePoint now() override { return now_; }
  bool sleepUntil(const Context& ctx, TimePoint at) override {
    asked.push_back(at - start_);
    if (at > now_) now_ = at;
    // Cancels before the return value is computed, so the last sleep itself reports false.
    if (--left_ == 0) stop_.cancel();
    return !ctx.done();
  }

  std::vector<std::chrono::nanoseconds> asked;  // each wake-up, from the start

 private:
  CancelSource& stop_;
  int left_;
  // Must stay declared above `now_`, whose initialiser reads it.
  TimePoint start_{std::chrono::hours(1)};
  TimePoint now_ = start_;
};

TEST_F(HealTest, LoopPassesEveryThirtySecondsAndJournalsEachRepair) {
  os_->SetLock(LockState{false, "off"});
  StartWith("");
  CancelSource stop;
  JumpClock clock(stop, 3);
  // Runs on the test's own thread and returns because the clock cancels `stop` during the third
  // sleep.
  srv_->healLoop(stop.context(), clock);

  // A pass at once, one after each of the first two ticks; the third sleep
  // ends with the context.
  EXPECT_THAT(clock.asked, ElementsAre(30s, 60s, 90s));
  EXPECT_EQ(os_->lockCalls, 3);
  // The scripted lock never turns on, so each of the three passes repairs it again and writes its
  // own event.
  EXPECT_EQ(os_->applyCalls, 3);
  std::vector<std::string> journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  for (const auto& line : journal) {
    EXPECT_THAT(line, EndsWith(std::string(kHealEvent) + R"({"changed":"true","failed":"false"}})"));
  }
}

TEST_F(HealTest, LoopOnTheSteadyClockEndsWithItsContext) {
  StartWith("");
  std::promise<void> firstPass;
  std::once_flag once;
  // Guarded by call_once because a second `set_value` on the same promise would throw if another
  // pass ran.
  os_->OnPass([&] { std::call_once(once, [&] { firstPass.set_value(); }); });
  CancelSource stop;
  std::jthread loop([&] { srv_->healLoop(stop.context()); });
  firstPass.get_future().wait();
  stop.cancel();
  // Joined by hand, so that the count and the journal are read only after the loop has finished.
  loop.join();  // returns well before the next 30-second tick
  EXPECT_EQ(os_->lockCalls, 1);
  EXPECT_THAT(Journal(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace brelt::service
