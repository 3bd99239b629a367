#include "base/log.h"

#include <chrono>
#include <iostream>
#include <mutex>

#include "base/strings.h"

namespace brelt::log {

struct Logger::Sink {
  explicit Sink(std::ostream* o) : out(o) {}
  std::mutex mu;
  std::ostream* out;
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

Logger::Logger() : sink_(std::make_shared<Sink>(&std::cerr)) {}

Logger::Logger(std::shared_ptr<Sink> sink, Level min) : sink_(std::move(sink)), min_(min) {}

Logger Logger::ToStream(std::ostream& out, Level min) { return Logger(std::make_shared<Sink>(&out), min); }

Logger Logger::Discard() { return Logger(nullptr, Level::Error); }

void Logger::WithSinkLocked(const std::function<void()>& fn) const {
  if (!sink_) {
    fn();
    return;
  }
  std::lock_guard lock(sink_->mu);
  fn();
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!sink_ || level < min_) return;
  std::string line = FormatRecord(nowUtc(), level, msg, attrs);
  line += '\n';
  std::lock_guard lock(sink_->mu);
  sink_->out->write(line.data(), static_cast<std::streamsize>(line.size()));
  sink_->out->flush();
}

}  // namespace brelt::log
