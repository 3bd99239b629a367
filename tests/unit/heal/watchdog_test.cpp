/*
 * Drives the watchdog against a fake desktop and checks what each pass repairs, reports and logs.
 * A test sets the statuses the fake returns, runs one or more passes, then reads the Pass, the
 * fake's record of calls and the captured log. The removal mark reaches the watchdog through a
 * file, so a test can set or clear it between passes. Passes cut short by a stopped context are
 * told apart from ones that really failed, both through Watchdog::Run and through Reconcile
 * directly.
 */
#include "heal/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.h"
#include "unit/heal/fake_os.h"
#include "unit/heal/log_capture.h"

namespace brelt::heal {
namespace {

using namespace std::chrono_literals;
using oslayer::HappState;
using oslayer::LockState;
using testing::FakeOS;
using testing::LogCapture;
using testing::SetHealthy;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kLockGated = "level=INFO msg=\"сторож: замок — на этом компьютере брельт не ставит его сам\"";
constexpr const char* kRoutingGated = "level=INFO msg=\"сторож: маршрутизация — на этом компьютере брельт не восстанавливает её сам\"";
constexpr const char* kHeld =
    "level=INFO msg=\"сторож: замок снят администратором (brelt unprotect) — не возвращаю до apply-lock, brelt heal "
    "или перезагрузки\"";

// A mark in a temporary folder, of a boot an hour ago.
class MarkDir {
 public:
  // Each call builds a new RemovalMark on the same path, so the test's copy and the watchdog's
  // share state only through the file. The folder goes away with the MarkDir, which therefore has
  // to outlive the watchdog using it.
  RemovalMark mark() const {
    return RemovalMark(dir_ / "lock-removed", [] { return RemovalMark::Clock::now() - 1h; });
  }

 private:
  ::brelt::testing::TempDir dir_;
};

TEST(WatchdogTest, StandingLinesAreLoggedWhenTheyAppearOrChange) {
  MarkDir dir;
  FakeOS os;
  SetHealthy(os, "full");
  // A lock that is not implemented here is reported as gated, not as a failure, which is why an
  // INFO line is expected.
  os.lockStatus = Fail(oslayer::ErrNotImplemented);
  LogCapture logs;
  Watchdog dog(os, "split", logs.logger(), dir.mark());
  for (int i = 0; i < 3; ++i) dog.Run(Context::Background());
  EXPECT_THAT(logs.records(), ElementsAre(kLockGated, kRoutingGated)) << "three passes, each line once";

  os.status = HappState{.Running = true, .Connected = true, .Subscribed = false, .Routing = "split", .Instance = ""};
  dog.Run(Context::Background());  // routing in order: its line no longer stands
  os.status = HappState{.Running = true, .Connected = true, .Subscribed = false, .Routing = "full", .Instance = ""};
  dog.Run(Context::Background());
  EXPECT_THAT(logs.records(), ElementsAre(kLockGated, kRoutingGated, kRoutingGated));
  // Passes one to three each try to set routing, the fourth finds "split" in place and does not,
  // and the fifth tries again: 3 + 0 + 1 = 4. The repair is thus attempted on every pass that
  // needs it, even while its log line is held back as a repeat.
  EXPECT_EQ(os.routingModes.size(), 4u);
}

TEST(WatchdogTest, AdministratorsRemovalHoldsUntilTheMarkGoes) {
  MarkDir dir;
  FakeOS os;
  SetHealthy(os, "");
  os.lockStatus = LockState{.Enabled = false, .Detail = "off"};
  // Applying the lock would succeed, so zero calls below show that the mark held it back.
  os.applyLock = Ok();
  ASSERT_THAT(dir.mark().Set(RemovalMark::Clock::now()), ::brelt::testing::IsOk());
  LogCapture logs;
  Watchdog dog(os, "", logs.logger(), dir.mark());
  for (int i = 0; i < 3; ++i) {
    Pass pass = dog.Run(Context::Background());
    // A lock held off by the mark is a quiet outcome of its own: not a change, not a failure and
    // not gated.
    EXPECT_FALSE(pass.changed || pass.failed || pass.steps[0].Gated);
  }
  EXPECT_EQ(os.applyCalls, 0);
  EXPECT_THAT(logs.records(), ElementsAre(kHeld));

  ASSERT_THAT(dir.mark().Clear(), ::brelt::testing::IsOk());
  // The same watchdog notices the cleared mark, so the file is looked at again on a later pass and
  // no restart is needed.
  Pass pass = dog.Run(Context::Background());
  EXPECT_TRUE(pass.steps[0].Changed);
  EXPECT_EQ(os.applyCalls, 1);
}

TEST(WatchdogTest, MarkOfAnEarlierBootDoesNotHold) {
  ::brelt::testing::TempDir dir;
  // The boot instant is now and the mark is an hour older, so it belongs to an earlier boot and
  // the lock is put back.
  RemovalMark oldBoot(dir / "lock-removed", [] { return RemovalMark::Clock::now(); });
  ASSERT_THAT(oldBoot.Set(RemovalMark::Clock::now() - 1h), ::brelt::testing::IsOk());
  FakeOS os;
  SetHealthy(os, "");
  os.lockStatus = LockState{.Enabled = false, .Detail = "off"};
  os.applyLock = Ok();
  Watchdog dog(os, "", log::Logger::Discard(), oldBoot);
  EXPECT_TRUE(dog.Run(Context::Background()).steps[0].Changed);
}

// A desktop whose lock status read is where the service stops.
class StoppingOS : public FakeOS {
 public:
  explicit StoppingOS(CancelSource& stop) : stop_(stop) {}
  // Cancels before building the error, so ctx.err() already carries the cancellation when the
  // context comes from the same source.
  Result<LockState> LockStatus(const Context& ctx) override {
    stop_.cancel();
    return FailWrap("protect.ps1 status", ctx.err());
  }

 private:
  CancelSource& stop_;
};

TEST(WatchdogTest, PassCutShortIsNeitherJournaledNorWarned) {
  MarkDir dir;
  CancelSource stop;
  StoppingOS os(stop);
  os.status = Fail(Error::wrap("tasklist", ErrCanceled));
  LogCapture logs;
  Watchdog dog(os, "", logs.logger(), dir.mark());
  Pass pass = dog.Run(stop.context());
  EXPECT_TRUE(pass.failed);
  EXPECT_TRUE(pass.cancelled);
  EXPECT_FALSE(pass.journaled());
  EXPECT_THAT(logs.records(), IsEmpty());
}

TEST(PassTest, JournaledOnlyForARepairOrFailureNotCutShort) {
  struct Case {
    bool changed, failed, cancelled, want;
  };
  // A cancelled pass stays out of the journal even if it had already changed something: changed,
  // failed and cancelled all true gives false, while the first two alone give true.
  for (const Case& c : {Case{false, false, false, false}, Case{true, false, false, true},
                        Case{false, true, false, true}, Case{true, true, false, true}, Case{false, true, true, false},
                        Case{true, true, true, false}}) {
    Pass pass;
    pass.changed = c.changed;
    pass.failed = c.failed;
    pass.cancelled = c.cancelled;
    EXPECT_EQ(pass.journaled(), c.want) << c.changed << c.failed << c.cancelled;
  }
}

TEST(ReconcileTest, FailureAfterTheContextEndedIsCancelledNotWarned) {
  CancelSource stop;
  stop.cancel();
  FakeOS os;
  os.lockStatus = Fail(Error::wrap("protect.ps1 status", ErrCanceled));
  os.status = Fail(Error::wrap("tasklist", ErrCanceled));
  LogCapture logs;
  Pass pass = Reconcile(stop.context(), os, "split", logs.logger());
  EXPECT_TRUE(pass.cancelled);
  EXPECT_THAT(logs.records(), IsEmpty());
  // The same failures with a live context are a failed pass, warned.
  LogCapture live;
  // The errors still wrap ErrCanceled here, so it is the state of the context, not the kind of
  // error, that decides between cancelled and failed. Two records follow, as both the lock and the
  // routing status fail.
  Pass failed = Reconcile(Context::Background(), os, "split", live.logger());
  EXPECT_FALSE(failed.cancelled);
  EXPECT_TRUE(failed.journaled());
  EXPECT_EQ(live.records().size(), 2u);
}

}  // namespace
}  // namespace brelt::heal
