// Structured text logger: one record per line on standard error.
//
//   time=2026-12-17T18:58:26.123Z level=INFO msg=запрос method=GET path=/api/v1/ping status=200 remote=127.0.0.1:53211
//
// Values (and the message) that are empty or hold a blank, '=', '"' or a
// control character are written in double quotes with Go-style escapes.
// Records below the logger's level are dropped. Logger is a cheap handle:
// copies share one sink.
//
// The standard-error logger is buffered and bounded, because a busy service
// logs one "запрос" record per request:
//  - Debug and Info records wait in memory for at most kFlushAfter (or until
//    64 KiB are waiting) and leave in one write; a Warn or Error record
//    writes itself and everything before it at once. Logger::Flush, and the
//    normal end of the process (return from main, exit), write what waits.
//  - At most kInfoPerSecond Debug/Info records are kept per one-second
//    window; the rest are counted and replaced by one record
//    `level=WARN msg="пропущено строк" count=N` when the window closes, so
//    a file behind standard error grows by at most about 100 records
//    (~20 KB) a second however hard the service is driven. Warnings and
//    errors are never dropped.
//
// THREAD-SAFETY: every method may be called from any thread; whole records
// never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace brelt::log {

enum class Level { Debug, Info, Warn, Error };

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T>
    requires std::is_arithmetic_v<T>
  Attr(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}

  std::string key;
  std::string value;
};

// How a sink holds and bounds records below Warn (see the top of this file).
struct SinkOptions {
  // Longest time a Debug/Info record waits in memory; zero writes it at once.
  std::chrono::milliseconds flushAfter{0};
  // Most Debug/Info records kept per one-second window; zero keeps all.
  int infoPerSecond = 0;
  // The clock of the rate window; empty means steady_clock (tests pass one).
  std::function<std::chrono::steady_clock::time_point()> now;
};

inline constexpr std::chrono::milliseconds kFlushAfter{100};
inline constexpr int kInfoPerSecond = 100;

class Logger {
 public:
  // Standard error, records of level Info and above.
  Logger();
  // Another stream (tests), written at once and unbounded; the stream must
  // outlive every copy.
  static Logger ToStream(std::ostream& out, Level min = Level::Info);
  // Another stream with buffering and a rate bound as `opts` say.
  static Logger ToStream(std::ostream& out, Level min, SinkOptions opts);
  // Drops everything.
  static Logger Discard();

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }

  // Writes every record still waiting in the sink's buffer (and the count of
  // dropped ones, if any) before it returns.
  void Flush() const;
  // Runs `fn` while no record is being written (under the sink's lock), so a
  // test can read or clear the stream given to ToStream while other threads
  // log.
  void WithSinkLocked(const std::function<void()>& fn) const;

 private:
  struct Sink;
  Logger(std::shared_ptr<Sink> sink, Level min);

  std::shared_ptr<Sink> sink_;
  Level min_ = Level::Info;
};

}  // namespace brelt::log
