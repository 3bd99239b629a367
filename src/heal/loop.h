// The watchdog keeps time with base's ticker (base/ticker.h): a pass at once,
// then one every period, never overlapping, missed ticks not piling up.
// These names stay for the service's watchdog loop and its tests.
#pragma once

#include "base/ticker.h"

namespace brelt::heal {

using LoopClock = TickerClock;

inline LoopClock& SteadyLoopClock() { return SteadyTickerClock(); }

}  // namespace brelt::heal
