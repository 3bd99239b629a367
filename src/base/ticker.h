// A steady rhythm for background work: run a function at once, then at every
// tick of a ticker, until the context ends. The watchdog (every 30 seconds)
// and the journal loop keep time with it; the journal's rotation has no
// ticker of its own but rides the shipping tick once it is due.
//
// Runs never overlap (they take turns on the caller's thread), and ticks
// missed during a long run do not pile up: after a run that outlasted the
// period at most one further run follows at once, and the ticks go on in
// their old rhythm from there. That is the behaviour of a ticker that holds
// at most one undelivered tick.
//
// THREAD-SAFETY: RunTicker blocks the calling thread; stop it through the
// context from any thread. A running call is finished before it returns.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace brelt {

// What the ticker reads the time from and waits with; tests substitute a
// clock they move by hand.
class TickerClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~TickerClock() = default;
  virtual TimePoint now() = 0;
  // Waits until `at` (at once when it has passed); false when the context
  // ended first.
  virtual bool sleepUntil(const Context& ctx, TimePoint at) = 0;
};

// The steady clock, waiting through the context. Stateless, shared.
TickerClock& SteadyTickerClock();

// Returns when the context ends. A period that is not positive runs `fn`
// once only.
void RunTicker(const Context& ctx, std::chrono::nanoseconds period, const std::function<void(const Context&)>& fn,
               TickerClock& clock = SteadyTickerClock());

}  // namespace brelt
