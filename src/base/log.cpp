#include "base/log.h"
#include "base/log_internal.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace brelt::log {

namespace {

using Clock = std::chrono::steady_clock;

std::string nowUtc();

// More waiting text than this is written by the record that brings it there,
// so a burst never holds much memory.
constexpr size_t kMaxPending = 64 * 1024;

}  // namespace

// Records leave through `out` under ioMu, whole, in one write. Buffered sinks
// keep Debug/Info records in `pending` and start a flusher thread on first
// use; it sleeps on the condition variable while nothing waits, so an idle
// service is not woken by its log.
struct Logger::Sink {
  Sink(std::ostream* o, SinkOptions opt) : out(o), opts(std::move(opt)) {}
  ~Sink() { Stop(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Put(Level level, const std::string& line) {
    const bool urgent = level >= Level::Warn;
    {
      std::lock_guard lk(mu);
      if (opts.infoPerSecond > 0) rollWindowLocked(false);
      if (!urgent && opts.infoPerSecond > 0) {
        if (windowCount >= opts.infoPerSecond) {
          ++dropped;
          armLocked();
          return;
        }
        ++windowCount;
      }
      if (!urgent && buffered() && pending.size() + line.size() <= kMaxPending) {
        pending += line;
        armLocked();
        return;
      }
    }
    drain(line, false);
  }

  void Flush() { drain({}, true); }

  // Runs fn while no record reaches the stream.
  void WithStreamLocked(const std::function<void()>& fn) {
    std::lock_guard io(ioMu);
    fn();
  }

  // Ends the flusher and writes what waits; later records are written at once.
  void Stop() {
    {
      std::lock_guard lk(mu);
      stopped = true;
    }
    cv.notify_all();
    if (flusher.joinable() && flusher.get_id() != std::this_thread::get_id()) flusher.join();
    drain({}, true);
  }

 private:
  bool buffered() const { return opts.flushAfter.count() > 0 && !stopped; }
  Clock::time_point now() const { return opts.now ? opts.now() : Clock::now(); }

  // Under mu: once a second has passed since the rate window opened, the
  // count of records it dropped is queued and a new window opens. `force`
  // queues the count at once (an explicit flush or the end).
  void rollWindowLocked(bool force) {
    Clock::time_point t = now();
    bool closed = !windowOpen || t - windowStart >= std::chrono::seconds(1);
    if ((closed || force) && dropped > 0) {
      pending += FormatRecord(nowUtc(), Level::Warn, "пропущено строк", {{"count", dropped}});
      pending += '\n';
      dropped = 0;
    }
    if (closed) {
      windowStart = t;
      windowOpen = true;
      windowCount = 0;
    }
  }

  // Under mu: makes sure the flusher will come round.
  void armLocked() {
    if (!buffered() || armed) return;
    armed = true;
    if (!flusher.joinable()) {
      flusher = std::thread([this] { flushLoop(); });
    } else {
      cv.notify_one();
    }
  }

  // Writes what waits, then `tail`, in one piece.
  void drain(std::string_view tail, bool force) {
    std::lock_guard io(ioMu);
    std::string text;
    {
      std::lock_guard lk(mu);
      if (opts.infoPerSecond > 0 || force) rollWindowLocked(force);
      text.swap(pending);
    }
    text += tail;
    if (text.empty()) return;
    out->write(text.data(), static_cast<std::streamsize>(text.size()));
    out->flush();
  }

  void flushLoop() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopped || armed; });
      // Let a burst gather; Stop cuts the wait short and writes itself.
      if (cv.wait_for(lk, opts.flushAfter, [&] { return stopped; })) return;
      armed = false;
      lk.unlock();
      drain({}, false);
      lk.lock();
      // Dropped records are reported when their window closes: come back.
      if (dropped > 0) armed = true;
    }
  }

  std::ostream* out;
  const SinkOptions opts;
  std::mutex ioMu;  // taken before mu
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;
  Clock::time_point windowStart{};
  bool windowOpen = false;
  int windowCount = 0;
  uint64_t dropped = 0;
  bool armed = false;
  bool stopped = false;
  std::thread flusher;
};

namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// A value stays bare unless a reader could not tell where it ends or what it
// holds: empty, a blank, '=', '"', a control or other non-printable character,
// or bytes that are not UTF-8.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto [r, len] = strings::DecodeRune(s);
    if (r == strings::kRuneError && len == 1) return true;
    if (r == ' ' || r == '=' || r == '"' || !strings::IsPrint(r)) return true;
    s.remove_prefix(len);
  }
  return false;
}

void appendValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += strings::Quote(s);
  } else {
    out.append(s);
  }
}

std::string nowUtc() {
  using namespace std::chrono;
  auto now = time_point_cast<milliseconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd(day);
  hh_mm_ss hms(now - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

}  // namespace

std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(64 + msg.size());
  out += "time=";
  out += time;
  out += " level=";
  out += levelName(level);
  out += " msg=";
  appendValue(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    appendValue(out, a.key);
    out += '=';
    appendValue(out, a.value);
  }
  return out;
}

// Every standard-error logger shares one sink. It is never destroyed (a
// logger held by a static object may still write during exit); at the normal
// end of the process it stops buffering and writes what waits.
Logger::Logger() {
  static const std::shared_ptr<Sink>* shared = [] {
    auto* sink = new Sink(&std::cerr, SinkOptions{kFlushAfter, kInfoPerSecond, {}});
    auto* p = new std::shared_ptr<Sink>(sink, [](Sink*) {});
    std::atexit([] { Logger().sink_->Stop(); });
    return p;
  }();
  sink_ = *shared;
}

Logger::Logger(std::shared_ptr<Sink> sink, Level min) : sink_(std::move(sink)), min_(min) {}

Logger Logger::ToStream(std::ostream& out, Level min) { return ToStream(out, min, SinkOptions{}); }

Logger Logger::ToStream(std::ostream& out, Level min, SinkOptions opts) {
  return Logger(std::make_shared<Sink>(&out, std::move(opts)), min);
}

Logger Logger::Discard() { return Logger(nullptr, Level::Error); }

void Logger::WithSinkLocked(const std::function<void()>& fn) const {
  if (!sink_) {
    fn();
    return;
  }
  sink_->WithStreamLocked(fn);
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!sink_ || level < min_) return;
  std::string line = FormatRecord(nowUtc(), level, msg, attrs);
  line += '\n';
  sink_->Put(level, line);
}

void Logger::Flush() const {
  if (sink_) sink_->Flush();
}

}  // namespace brelt::log
