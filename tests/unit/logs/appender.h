// The event that the appender helper (appender_main.cpp) writes over and over,
// shared with the test that kills it: a line long enough that a kill lands in
// the middle of its write.
#pragma once

#include <cstddef>
#include <string>

#include "logs/event.h"
#include "logs/instant.h"

namespace brelt::logs::testing {

inline constexpr size_t kAppenderMessageBytes = size_t{16} << 20;

inline Event AppenderEvent() {
  Event ev;
  ev.Time = Instant::FromCivil(std::chrono::year{2026} / 1 / 2, std::chrono::hours(3));
  ev.Kind = "heal";
  ev.Msg = std::string(kAppenderMessageBytes, 'x');
  return ev;
}

}  // namespace brelt::logs::testing
