#include "heal/reconcile.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/heal/fake_os.h"
#include "unit/heal/log_capture.h"

namespace brelt::heal {
namespace {

using oslayer::ErrNotImplemented;
using oslayer::HappState;
using oslayer::LockState;
using testing::FakeOS;
using testing::LogCapture;
using testing::SetHealthy;
using ::testing::ElementsAreArray;

const Error kLockErr{"protect.ps1 status: сломалось"};
inline const Error kStepFailure{Error::Sentinel, "boom"};

// "name:ok", "name:changed", "name:gated" or "name:err=<message>".
std::string describe(const StepResult& s) {
  if (s.Err) return s.Name + ":err=" + s.Err->message();
  if (s.Gated) return s.Name + ":gated";
  if (s.Changed) return s.Name + ":changed";
  return s.Name + ":ok";
}

struct Case {
  const char* name;
  std::function<void(FakeOS&)> setup;
  std::string want;
  std::vector<std::string> steps;
  bool changed;
  bool failed;
  std::vector<std::string> logs;
  std::vector<std::string> routingCalls;
  int applyCalls;
  int reconnectCalls;
};

Error wrappedNotImpl() { return Error::wrap("вызов", ErrNotImplemented); }

const Case kCases[] = {
    {"everything in order", [](FakeOS& os) { SetHealthy(os, "split"); }, "split",
     {"lock:ok", "tunnel:ok", "routing:ok"}, false, false, {}, {}, 0, 0},
    {"lock off and put back",
     [](FakeOS& os) {
       SetHealthy(os, "full");
       os.lockStatus = LockState{.Enabled = false, .Detail = "off"};
       os.applyLock = Ok();
     },
     "full", {"lock:changed", "tunnel:ok", "routing:ok"}, true, false,
     {"level=WARN msg=\"сторож: замок пропал — вернул\""}, {}, 1, 0},
    {"lock off, applying not provided",
     [](FakeOS& os) {
       SetHealthy(os, "full");
       os.lockStatus = LockState{.Enabled = false, .Detail = ""};
       os.applyLock = Fail(wrappedNotImpl());
     },
     "full", {"lock:gated", "tunnel:ok", "routing:ok"}, false, false, {}, {}, 1, 0},
    {"lock off, applying fails",
     [](FakeOS& os) {
       SetHealthy(os, "full");
       os.lockStatus = LockState{.Enabled = false, .Detail = ""};
       os.applyLock = Fail(kStepFailure);
     },
     "full", {"lock:err=boom", "tunnel:ok", "routing:ok"}, false, true,
     {"level=WARN msg=\"сторож: замок пропал, вернуть НЕ удалось\" err=boom"}, {}, 1, 0},
    {"lock status fails, later steps still run",
     [](FakeOS& os) {
       os.lockStatus = Fail(kLockErr);
       os.status = HappState{.Running = false, .Connected = false, .Routing = "full", .Instance = ""};
       os.reconnect = Ok();
       os.setRouting = Ok();
     },
     "split", {"lock:err=protect.ps1 status: сломалось", "tunnel:changed", "routing:changed"}, true, true,
     {"level=WARN msg=\"сторож: статус замка не прочитан\" err=\"protect.ps1 status: сломалось\"",
      "level=WARN msg=\"сторож: Happ был закрыт — запустил\"",
      "level=WARN msg=\"сторож: маршрутизация слетела — вернул\" mode=split"},
     {"split"}, 0, 1},
    {"Happ runs without a tunnel: started again",
     [](FakeOS& os) {
       SetHealthy(os, "full");
       os.status = HappState{.Running = true, .Connected = false, .Routing = "full", .Instance = ""};
       os.reconnect = Ok();
     },
     "full", {"lock:ok", "tunnel:changed", "routing:ok"}, true, false,
     {"level=WARN msg=\"сторож: туннель лежал — перезапустил\""}, {}, 0, 1},
    {"lock status not provided, also when wrapped",
     [](FakeOS& os) {
       SetHealthy(os, "full");
       os.lockStatus = Fail(wrappedNotImpl());
     },
     "full", {"lock:gated", "tunnel:ok", "routing:ok"}, false, false,
     {"level=INFO msg=\"сторож: замок — на этом компьютере брельт не ставит его сам\""}, {}, 0, 0},
    {"no wanted routing: two steps",
     [](FakeOS& os) { SetHealthy(os, "split"); }, "", {"lock:ok", "tunnel:ok"}, false, false, {}, {}, 0, 0},
    {"Happ state unreadable: routing left alone",
     [](FakeOS& os) {
       SetHealthy(os, "split");
       os.status = Fail(kStepFailure);
       os.reconnect = Ok();
       os.setRouting = Ok();
     },
     "full", {"lock:ok", "tunnel:err=boom", "routing:ok"}, false, true,
     {"level=WARN msg=\"сторож: состояние Happ не прочитано\" err=boom"}, {}, 0, 0},
    {"Happ up but not connected, reconnect not provided",
     [](FakeOS& os) {
       SetHealthy(os, "full");
       os.status = HappState{.Running = true, .Connected = false, .Routing = "full", .Instance = ""};
     },
     "full", {"lock:ok", "tunnel:gated", "routing:ok"}, false, false,
     {"level=INFO msg=\"сторож: туннель лежит — поднять его на этой системе нечем\""}, {}, 0, 1},
    {"Happ down, reconnect fails",
     [](FakeOS& os) {
       SetHealthy(os, "full");
       os.status = HappState{.Running = false, .Connected = true, .Routing = "full", .Instance = ""};
       os.reconnect = Fail(kStepFailure);
     },
     "full", {"lock:ok", "tunnel:err=boom", "routing:ok"}, false, true,
     {"level=WARN msg=\"сторож: Happ закрыт, запустить НЕ удалось\" err=boom"}, {}, 0, 1},
    {"Happ up without a tunnel, restart fails",
     [](FakeOS& os) {
       SetHealthy(os, "full");
       os.status = HappState{.Running = true, .Connected = false, .Routing = "full", .Instance = ""};
       os.reconnect = Fail(kStepFailure);
     },
     "full", {"lock:ok", "tunnel:err=boom", "routing:ok"}, false, true,
     {"level=WARN msg=\"сторож: туннель поднять НЕ удалось\" err=boom"}, {}, 0, 1},
    {"routing differs, setting not provided",
     [](FakeOS& os) { SetHealthy(os, "full"); }, "split", {"lock:ok", "tunnel:ok", "routing:gated"}, false, false,
     {"level=INFO msg=\"сторож: маршрутизация — на этом компьютере брельт не восстанавливает её сам\""}, {"split"}, 0, 0},
    {"routing differs by case only, setting fails",
     [](FakeOS& os) {
       SetHealthy(os, "Split");
       os.setRouting = Fail(kStepFailure);
     },
     "split", {"lock:ok", "tunnel:ok", "routing:err=boom"}, false, true,
     {"level=WARN msg=\"сторож: маршрутизацию вернуть НЕ удалось\" err=boom"}, {"split"}, 0, 0},
    {"Happ does not tell its routing: set it",
     [](FakeOS& os) {
       SetHealthy(os, "");
       os.setRouting = Ok();
     },
     "full", {"lock:ok", "tunnel:ok", "routing:changed"}, true, false,
     {"level=INFO msg=\"сторож: режим маршрутизации отправлен в Happ\" mode=full"}, {"full"}, 0, 0},
    {"nothing provided: all gated",
     [](FakeOS&) {}, "split", {"lock:gated", "tunnel:gated", "routing:gated"}, false, false,
     {"level=INFO msg=\"сторож: замок — на этом компьютере брельт не ставит его сам\""}, {}, 0, 0},
};

class ReconcileTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReconcileTest, Pass) {
  const Case& c = GetParam();
  FakeOS os;
  c.setup(os);
  LogCapture logs;
  Pass pass = Reconcile(Context::Background(), os, c.want, logs.logger());

  std::vector<std::string> steps;
  for (const StepResult& s : pass.steps) {
    steps.push_back(describe(s));
    EXPECT_LE(int{s.Changed} + int{s.Gated} + int{s.Err.has_value()}, 1) << s.Name;
  }
  EXPECT_THAT(steps, ElementsAreArray(c.steps));
  EXPECT_EQ(pass.changed, c.changed);
  EXPECT_EQ(pass.failed, c.failed);
  EXPECT_THAT(logs.records(), ElementsAreArray(c.logs));
  EXPECT_THAT(os.routingModes, ElementsAreArray(c.routingCalls));
  EXPECT_EQ(os.applyCalls, c.applyCalls);
  EXPECT_EQ(os.reconnectCalls, c.reconnectCalls);
  EXPECT_EQ(os.lockStatusCalls, 1);
  EXPECT_EQ(os.statusCalls, 1) << "routing uses the state the tunnel step read";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconcileTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// Happ does not tell its routing mode: with a memo the mode goes once to each
// run of Happ and again when the wanted mode changes, not at every pass.
TEST(ReconcileTest, RoutingIsSentOncePerRunOfHapp) {
  FakeOS os;
  os.lockStatus = LockState{.Enabled = true, .Detail = "on"};
  os.setRouting = Ok();
  RoutingMemo memo;
  Options opts{.notes = nullptr, .removalHeld = {}, .routing = &memo};
  auto pass = [&](std::string instance, std::string want) {
    os.status = HappState{.Running = true, .Connected = true, .Routing = "", .Instance = std::move(instance)};
    return Reconcile(Context::Background(), os, want, log::Logger::Discard(), opts).steps.back();
  };
  struct Step {
    const char* instance;
    const char* want;
    bool sent;
  };
  const Step kSteps[] = {
      {"5001", "split", true},   // first pass: Happ has not been told
      {"5001", "split", false},  // the same run was told
      {"5001", "split", false},
      {"5002", "split", true},   // Happ started again: it forgot
      {"5002", "full", true},    // the wanted mode changed
      {"", "full", true},        // a run that cannot be told apart is always told
      {"", "full", true},
  };
  size_t sent = 0;
  for (const Step& s : kSteps) {
    StepResult routing = pass(s.instance, s.want);
    EXPECT_EQ(routing.Changed, s.sent) << s.instance << " " << s.want;
    if (s.sent) {
      EXPECT_EQ(routing.Detail, std::string("режим «") + s.want + "» отправлен в Happ");
    }
    sent += s.sent ? 1 : 0;
    ASSERT_EQ(os.routingModes.size(), sent);
    if (s.sent) {
      EXPECT_EQ(os.routingModes.back(), s.want);
    }
  }
}

TEST(ReconcileTest, RoutingThatFailedToSendIsSentAgain) {
  FakeOS os;
  os.lockStatus = LockState{.Enabled = true, .Detail = "on"};
  os.status = HappState{.Running = true, .Connected = true, .Routing = "", .Instance = "5001"};
  os.setRouting = Fail(kStepFailure);
  RoutingMemo memo;
  Options opts{.notes = nullptr, .removalHeld = {}, .routing = &memo};
  EXPECT_TRUE(Reconcile(Context::Background(), os, "split", log::Logger::Discard(), opts).failed);
  os.setRouting = Ok();
  EXPECT_TRUE(Reconcile(Context::Background(), os, "split", log::Logger::Discard(), opts).changed);
  EXPECT_FALSE(Reconcile(Context::Background(), os, "split", log::Logger::Discard(), opts).changed);
  EXPECT_EQ(os.routingModes, (std::vector<std::string>{"split", "split"}));
}

TEST(ReconcileTest, StepErrorKeepsTheCauseIdentity) {
  FakeOS os;
  SetHealthy(os, "full");
  os.lockStatus = Fail(Error::wrap("protect.ps1 status", kStepFailure));
  Pass pass = Reconcile(Context::Background(), os, "full", log::Logger::Discard());
  ASSERT_TRUE(pass.steps[0].Err.has_value());
  EXPECT_TRUE(pass.steps[0].Err->is(kStepFailure));
}

TEST(AuthorizeRemovalTest, OnlyWithAdministratorRights) {
  FakeOS os;
  os.elevated = true;
  EXPECT_TRUE(AuthorizeRemoval(Context::Background(), os).has_value());

  os.elevated = false;
  auto refused = AuthorizeRemoval(Context::Background(), os);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(ErrNotElevated));
  EXPECT_EQ(refused.error().message(),
            "снятие защиты требует прав администратора (запустите брельт от имени администратора); по локальному токену не делается");

  os.elevated = Fail(kStepFailure);
  auto failed = AuthorizeRemoval(Context::Background(), os);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(kStepFailure));
  EXPECT_EQ(failed.error().message(), "boom");
  EXPECT_EQ(os.removeCalls, 0);
}

}  // namespace
}  // namespace brelt::heal
