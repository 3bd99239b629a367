// The watchdog's rhythm: a pass at once, then one at every tick of a steady
// ticker, until the context ends.
//
// Passes never overlap (they run one after another on the caller's thread),
// and ticks missed during a long pass do not pile up: after a pass that
// outlasted the period at most one further pass follows at once, and the
// ticks go on in their old rhythm from there. That is the behaviour of a
// ticker that holds at most one undelivered tick.
//
// THREAD-SAFETY: RunLoop blocks the calling thread; stop it through the
// context from any thread.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace brelt::heal {

// What the loop reads the time from and waits with; tests substitute a
// clock they move by hand.
class LoopClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~LoopClock() = default;
  virtual TimePoint now() = 0;
  // Waits until `at` (at once when it has passed); false when the context
  // ended first.
  virtual bool sleepUntil(const Context& ctx, TimePoint at) = 0;
};

// The steady clock, waiting through the context.
LoopClock& SteadyLoopClock();

// Returns when the context ends; a running pass is finished first. A period
// that is not positive runs the first pass only.
void RunLoop(const Context& ctx, std::chrono::nanoseconds period, std::function<void(const Context&)> pass);
void RunLoop(const Context& ctx, std::chrono::nanoseconds period, std::function<void(const Context&)> pass,
             LoopClock& clock);

}  // namespace brelt::heal
