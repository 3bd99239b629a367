#include "base/ticker.h"

namespace brelt {

namespace {

class SteadyClock final : public TickerClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(const Context& ctx, TimePoint at) override {
    if (ctx.done()) return false;
    if (at <= now()) return true;
    return ctx.sleepUntil(at);
  }
};

}  // namespace

TickerClock& SteadyTickerClock() {
  static SteadyClock clock;
  return clock;
}

// The ticker starts when the first run ends, and its ticks fall on
// origin + k·period. A tick that falls during a run waits to be taken (one at
// most; later ones in the same run are lost), so the next run starts at the
// first tick after this run began, or at once when that tick has already
// fallen.
void RunTicker(const Context& ctx, std::chrono::nanoseconds period, const std::function<void(const Context&)>& fn,
               TickerClock& clock) {
  if (ctx.done()) return;
  fn(ctx);
  if (period <= std::chrono::nanoseconds::zero()) return;
  const TickerClock::TimePoint origin = clock.now();
  TickerClock::TimePoint started = origin;
  for (;;) {
    auto ticksSoFar = (started - origin) / period;
    TickerClock::TimePoint nextTick = origin + (ticksSoFar + 1) * period;
    if (!clock.sleepUntil(ctx, nextTick) || ctx.done()) return;
    started = clock.now();
    fn(ctx);
  }
}

}  // namespace brelt
