/*
 * Thins out repeated events window by window. Add passes on the first of each distinct event, up
 * to kFoldDistinct, and counts the rest; once the window has ended, the next Add or FlushDue
 * writes the counts, and FlushAll does so early. State changes under mu_, but lines are written
 * after its release, so a slow writer does not block other callers on the lock.
 */
#include "logs/fold.h"

#include <fmt/format.h>

namespace brelt::logs {

namespace {

// Everything but the time, each part with its length, so that no two
// different events share a key.
std::string samenessKey(const Event& ev) {
  // Kind "ab" with message "c" gives "2:ab1:c", and "a" with "bc" gives "1:a2:bc"; bare joining
  // would make both "abc".
  std::string key = fmt::format("{}:{}{}:{}", ev.Kind.size(), ev.Kind, ev.Msg.size(), ev.Msg);
  for (const auto& [k, v] : ev.Fields) key += fmt::format("{}:{}{}:{}", k.size(), k, v.size(), v);
  return key;
}

}  // namespace

Folder::Folder(Writer write, TickerClock& clock) : write_(std::move(write)), clock_(clock) {}

::brelt::Status Folder::Add(const Event& ev) {
  std::vector<Event> lines;
  {
    std::lock_guard lock(mu_);
    // An ended window is taken first, so its lines precede this event, which then opens the next
    // window.
    lines = takeLocked(false);
    const TickerClock::TimePoint now = clock_.now();
    if (!open_) open_ = Window{.end = now + kFoldWindow, .seen = {}, .surplus = {}};
    std::string key = samenessKey(ev);
    if (auto it = open_->seen.find(key); it != open_->seen.end()) {
      it->second.last = ev;
      ++it->second.count;
    } else if (open_->seen.size() < kFoldDistinct) {
      // The count starts at 0 because this event is written now: three equal events give one line
      // at once and a closing one with count 2.
      open_->seen.emplace(std::move(key), Folded{.last = ev, .count = 0});
      lines.push_back(ev);
    } else {
      Folded& f = open_->surplus[{ev.Kind, ev.Msg}];
      f.last = ev;
      ++f.count;
    }
  }
  return writeAll(lines);
}

::brelt::Status Folder::FlushDue() {
  std::vector<Event> lines;
  {
    std::lock_guard lock(mu_);
    lines = takeLocked(false);
  }
  return writeAll(lines);
}

::brelt::Status Folder::FlushAll() {
  std::vector<Event> lines;
  {
    std::lock_guard lock(mu_);
    lines = takeLocked(true);
  }
  return writeAll(lines);
}

std::optional<TickerClock::TimePoint> Folder::NextDue() const {
  std::lock_guard lock(mu_);
  if (!open_) return std::nullopt;
  return open_->end;
}

std::vector<Event> Folder::takeLocked(bool all) {
  if (!open_ || (!all && clock_.now() < open_->end)) return {};
  std::vector<Event> lines = linesOf(*open_);
  open_.reset();
  return lines;
}

std::vector<Event> Folder::linesOf(Window& w) {
  std::vector<Event> lines;
  for (auto& [key, f] : w.seen) {
    if (f.count > 0) lines.push_back(std::move(f.last).With(std::string(kFoldCountKey), fmt::format("{}", f.count)));
  }
  for (auto& [kindMsg, f] : w.surplus) {
    // Events grouped here may differ in their fields, so the line leaves those out.
    Event line;
    line.Time = f.last.Time;
    line.Kind = kindMsg.first;
    line.Msg = kindMsg.second;
    lines.push_back(std::move(line)
                        .With(std::string(kFoldCountKey), fmt::format("{}", f.count))
                        .With(std::string(kFoldSurplusKey), std::string(kFoldSurplusValue)));
  }
  return lines;
}

// Every line is tried; the first failure is the one reported.
::brelt::Status Folder::writeAll(const std::vector<Event>& lines) const {
  ::brelt::Status first = Ok();
  for (const Event& line : lines) {
    if (auto st = write_(line); !st.has_value() && first.has_value()) first = st;
  }
  return first;
}

}  // namespace brelt::logs
