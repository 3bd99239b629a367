/*
 * Checks when RunTicker starts its passes and when it stops. Most timing cases run on a clock that
 * moves only by scripted amounts, so the expected start times are exact numbers. The tests that
 * use the default clock check the things a scripted clock cannot show: that passes do not overlap
 * in real time and that cancelling interrupts a wait.
 */
#include "base/ticker.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brelt {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Time moves only when the loop waits or a pass says it took a while.
class ManualClock : public TickerClock {
 public:
  TimePoint now() override { return t; }
  bool sleepUntil(const Context& ctx, TimePoint at) override {
    // Returning false without moving time is how the loop learns that the last scripted pass has
    // cancelled the context.
    if (ctx.done()) return false;
    // Time never runs backwards: a tick that fell due during a long pass returns at once with the
    // clock unchanged.
    if (at > t) t = at;
    return true;
  }
  TimePoint t{};
};

struct PassRun {
  Ms start;
  Ms end;
};

// Runs calls that take `durations` in turn and ends the loop after the last.
std::vector<PassRun> runScripted(Ms period, const std::vector<Ms>& durations) {
  ManualClock clock;
  CancelSource cancel;
  std::vector<PassRun> runs;
  RunTicker(
      cancel.context(), period,
      [&](const Context&) {
        Ms start = std::chrono::duration_cast<Ms>(clock.t.time_since_epoch());
        // Moving the clock inside the pass stands for the time it takes. The index is the number
        // of passes already recorded, so the push must come after it.
        clock.t += durations.at(runs.size());
        runs.push_back({start, std::chrono::duration_cast<Ms>(clock.t.time_since_epoch())});
        if (runs.size() == durations.size()) cancel.cancel();
      },
      clock);
  return runs;
}

std::vector<long> starts(const std::vector<PassRun>& runs) {
  std::vector<long> out;
  for (const PassRun& r : runs) out.push_back(static_cast<long>(r.start.count()));
  return out;
}

// In the 25 ms case the third pass runs from 21 to 46 and misses the ticks at 31 and 41. One pass
// starts at once at 46, and the next starts at 51, back on the old rhythm.
TEST(TickerTest, TicksMissedDuringALongPassDoNotPileUp) {
  struct Case {
    const char* name;
    std::vector<Ms> durations;
    std::vector<long> wantStarts;
  };
  // The ticker starts when the first pass ends (at 1), so ticks fall on 11, 21, 31, ...
  const Case cases[] = {
      {"steady rhythm", {1ms, 1ms, 1ms, 1ms}, {0, 11, 21, 31}},
      {"one overrun: one pass at once, then the old rhythm", {1ms, 1ms, 25ms, 1ms, 1ms, 1ms}, {0, 11, 21, 46, 51, 61}},
      {"ten ticks missed: still only one pass at once", {1ms, 100ms, 1ms, 1ms}, {0, 11, 111, 121}},
      {"the pass at once overruns too", {1ms, 25ms, 25ms, 1ms}, {0, 11, 36, 61}},
      {"a pass of exactly one period", {1ms, 10ms, 1ms}, {0, 11, 21}},
  };
  for (const Case& c : cases) {
    std::vector<PassRun> runs = runScripted(10ms, c.durations);
    EXPECT_THAT(starts(runs), ::testing::ElementsAreArray(c.wantStarts)) << c.name;
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i].start, runs[i - 1].end) << c.name << ": overlap";
  }
}

TEST(TickerTest, EndedContextRunsNothing) {
  CancelSource cancel;
  cancel.cancel();
  int passes = 0;
  RunTicker(cancel.context(), 10ms, [&](const Context&) { ++passes; });
  EXPECT_EQ(passes, 0);
}

// The background context is not cancelled here, so returning at all shows that a zero period does
// not loop.
TEST(TickerTest, NonPositivePeriodRunsOnePass) {
  int passes = 0;
  RunTicker(Context::Background(), 0ms, [&](const Context&) { ++passes; });
  EXPECT_EQ(passes, 1);
}

TEST(TickerTest, ShortPeriodOnTheRealClock) {
  CancelSource cancel;
  std::atomic<int> inFlight{0};
  std::atomic<int> overlaps{0};
  int passes = 0;
  RunTicker(cancel.context(), 1ms, [&](const Context& ctx) {
    // A pass that enters before the previous one has decremented the counter sees a nonzero value
    // and is counted as an overlap.
    if (inFlight.fetch_add(1) != 0) ++overlaps;
    EXPECT_FALSE(ctx.done());
    if (++passes == 2) std::this_thread::sleep_for(3ms);  // overrun a few ticks
    if (passes == 6) cancel.cancel();
    inFlight.fetch_sub(1);
  });
  EXPECT_EQ(passes, 6);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(TickerTest, CancelEndsTheWaitBetweenPasses) {
  CancelSource cancel;
  std::atomic<int> passes{0};
  std::thread loop([&] { RunTicker(cancel.context(), 1h, [&](const Context&) { ++passes; }); });
  while (passes.load() == 0) std::this_thread::yield();
  // Cancelling only after the first pass has been counted matters, since a context that ended
  // earlier would run no pass and leave the count at 0.
  cancel.cancel();
  loop.join();  // would hang for an hour if the wait ignored the context
  EXPECT_EQ(passes.load(), 1);
}

}  // namespace
}  // namespace brelt
