#include "heal/loop.h"

namespace brelt::heal {

namespace {

class SteadyClock final : public LoopClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(const Context& ctx, TimePoint at) override {
    if (ctx.done()) return false;
    if (at <= now()) return true;
    return ctx.sleepUntil(at);
  }
};

}  // namespace

LoopClock& SteadyLoopClock() {
  static SteadyClock clock;  // stateless
  return clock;
}

void RunLoop(const Context& ctx, std::chrono::nanoseconds period, std::function<void(const Context&)> pass) {
  RunLoop(ctx, period, std::move(pass), SteadyLoopClock());
}

// The ticker starts when the first pass ends, and its ticks fall on
// origin + k·period. A tick that falls during a pass waits to be
// taken (one at most; later ones in the same pass are lost), so the next pass
// starts at the first tick after this pass began, or at once when that tick
// has already fallen.
void RunLoop(const Context& ctx, std::chrono::nanoseconds period, std::function<void(const Context&)> pass,
             LoopClock& clock) {
  if (ctx.done()) return;
  pass(ctx);
  if (period <= std::chrono::nanoseconds::zero()) return;
  const LoopClock::TimePoint origin = clock.now();
  LoopClock::TimePoint started = origin;
  for (;;) {
    auto ticksSoFar = (started - origin) / period;
    LoopClock::TimePoint nextTick = origin + (ticksSoFar + 1) * period;
    if (!clock.sleepUntil(ctx, nextTick) || ctx.done()) return;
    started = clock.now();
    pass(ctx);
  }
}

}  // namespace brelt::heal
