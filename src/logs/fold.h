// Folding repeated events, so that what anyone on the machine can make the
// service journal (a refused command needs no credential) costs the journal
// a bounded number of lines however often it comes.
//
// Time runs in windows of one minute, the first one opening with the first
// event and the next with the first event after a window has ended:
//
//  - The first event of a kind within a window is written at once, as it is.
//    Events are the same when all but their time is equal (kind, message,
//    every field).
//  - Its repeats within the window are only counted. When the window ends
//    (or at FlushAll), the last repeat is written once with the field
//    "count": how many events that line stands for.
//  - At most kFoldDistinct different events are written at once per window;
//    further different events of one kind and message are counted together
//    and written at the window's end as one line of that kind and message
//    with "count" and the field "folded" saying "разные".
//
// So a window writes at most 2·kFoldDistinct lines and one per kind and
// message of its surplus, and every event is counted exactly once: a line
// without "count" stands for one event, a line with it for that many. What
// must never be folded (anything the operator's key signed) is not handed
// to a Folder at all.
//
// THREAD-SAFETY: every method may be called from any thread. The decision
// is made under the folder's mutex; lines are written after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ticker.h"
#include "logs/event.h"

namespace brelt::logs {

inline constexpr std::chrono::minutes kFoldWindow{1};
// With the journal's own bounds on the fields of a refusal (a few hundred
// bytes of text), 2·20 lines keep a flood well under 100 KB a minute.
inline constexpr size_t kFoldDistinct = 20;

// The field a folded line carries its count in, and the surplus line's mark.
inline constexpr std::string_view kFoldCountKey = "count";
inline constexpr std::string_view kFoldSurplusKey = "folded";
inline constexpr std::string_view kFoldSurplusValue = "разные";

class Folder {
 public:
  // Where lines go (the spool's Append); its error is the caller's.
  using Writer = std::function<::brelt::Status(const Event&)>;

  explicit Folder(Writer write, TickerClock& clock = SteadyTickerClock());

  // Writes `ev` at once or counts it (see the top of this file); a window
  // that has ended is written out first. The error is the first write's.
  ::brelt::Status Add(const Event& ev);
  // Writes the folded lines of a window that has ended by now.
  ::brelt::Status FlushDue();
  // Writes the folded lines of the open window now and closes it (the
  // service stops).
  ::brelt::Status FlushAll();
  // When the open window ends; none while no window is open.
  std::optional<TickerClock::TimePoint> NextDue() const;

 private:
  struct Folded {
    Event last;          // the latest event of the line, whose time it gets
    int64_t count = 0;   // events not yet written
  };
  struct Window {
    TickerClock::TimePoint end;
    std::map<std::string, Folded> seen;  // by sameness key: written once, repeats counted
    std::map<std::pair<std::string, std::string>, Folded> surplus;  // by kind and message
  };

  static std::vector<Event> linesOf(Window& w);
  // Closes the window when `all` or when it has ended; its lines.
  std::vector<Event> takeLocked(bool all);
  ::brelt::Status writeAll(const std::vector<Event>& lines) const;

  Writer write_;
  TickerClock& clock_;
  mutable std::mutex mu_;
  std::optional<Window> open_;
};

}  // namespace brelt::logs
