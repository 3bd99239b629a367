// Structured text logger: one record per line on standard error.
//
//   time=2026-12-17T18:58:26.123Z level=INFO msg=запрос method=GET path=/api/v1/ping status=200 remote=127.0.0.1:53211
//
// Values (and the message) that are empty or hold a blank, '=', '"' or a
// control character are written in double quotes with Go-style escapes.
// Records below the logger's level are dropped. Logger is a cheap handle:
// copies share one sink.
//
// THREAD-SAFETY: every method may be called from any thread; whole records
// never interleave.
#pragma once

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

class Logger {
 public:
  // Standard error, records of level Info and above.
  Logger();
  // Another stream (tests); the stream must outlive every copy.
  static Logger ToStream(std::ostream& out, Level min = Level::Info);
  // Drops everything.
  static Logger Discard();

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }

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

// The record text without the trailing line feed (exposed for tests).
std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs);

}  // namespace brelt::log
