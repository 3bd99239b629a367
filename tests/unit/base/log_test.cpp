/*
 * Checks the text of log records, level filtering, writing from many threads, buffering and the
 * limit on records per time window. Formatting tests pass a fixed time to FormatRecord; the others
 * log through a Logger into a stream in memory and match lines by pattern, because the time
 * varies. Copies of a Logger share one destination, and SinkOptions sets its flush period, its
 * limit and its clock. With a long period an info record waits for Flush, a warning or the end of
 * the last copy, so a test must cause one of these before it reads the stream.
 */
#include "base/log.h"
#include "base/log_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <streambuf>
#include <thread>
#include <vector>

namespace brelt::log {
namespace {

// Fixed so that whole records can be compared exactly.
constexpr std::string_view kTime = "2026-12-17T18:58:26.123Z";

TEST(LogFormatTest, RequestRecord) {
  EXPECT_EQ(FormatRecord(kTime, Level::Info, "запрос",
                         {{"method", "GET"}, {"path", "/api/v1/ping"}, {"status", 200}, {"remote", "127.0.0.1:53211"}}),
            "time=2026-12-17T18:58:26.123Z level=INFO msg=запрос method=GET path=/api/v1/ping status=200 "
            "remote=127.0.0.1:53211");
  EXPECT_EQ(FormatRecord(kTime, Level::Debug, "d", {}), "time=2026-12-17T18:58:26.123Z level=DEBUG msg=d");
  EXPECT_EQ(FormatRecord(kTime, Level::Warn, "w", {{"ok", false}, {"n", -3}}),
            "time=2026-12-17T18:58:26.123Z level=WARN msg=w ok=false n=-3");
  EXPECT_EQ(FormatRecord(kTime, Level::Error, "сторож: ошибка", {{"err", "нет доступа"}}),
            "time=2026-12-17T18:58:26.123Z level=ERROR msg=\"сторож: ошибка\" err=\"нет доступа\"");
}

TEST(LogFormatTest, QuotesValuesThatNeedIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"кириллица", "кириллица"},
      {"a\\b", "a\\b"},
      {"/x?y&z#w:1", "/x?y&z#w:1"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b c", R"("a\\b c")"},
      {"строка\nвторая", R"("строка\nвторая")"},
      {"\t\r", R"("\t\r")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"zw\u200bsp", R"("zw\u200bsp")"},
      {"ls\u2028", R"("ls\u2028")"},
      {"\u0085", R"("\u0085")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& [in, want] : cases) {
    // The same table is run as message and as value, since both follow one quoting rule; the check
    // after the loop covers keys.
    EXPECT_EQ(FormatRecord(kTime, Level::Info, in, {}), "time=2026-12-17T18:58:26.123Z level=INFO msg=" + want)
        << want;
    EXPECT_EQ(FormatRecord(kTime, Level::Info, "m", {{"k", in}}), "time=2026-12-17T18:58:26.123Z level=INFO msg=m k=" + want)
        << want;
  }
  EXPECT_EQ(FormatRecord(kTime, Level::Info, "m", {{"a key", "v"}}),
            "time=2026-12-17T18:58:26.123Z level=INFO msg=m \"a key\"=v");
}

TEST(LoggerTest, WritesWholeLinesAtOrAboveItsLevel) {
  std::ostringstream out;
  Logger logger = Logger::ToStream(out, Level::Warn);
  Logger copy = logger;
  logger.debug("нет");
  logger.info("нет");
  copy.warn("да", {{"k", "v w"}});
  logger.error("тоже");
  std::string text = out.str();
  // regex_match has to cover the entire text, so it also proves that the debug and info records
  // left no trace.
  std::regex line(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=WARN msg=да k="v w"\n)"
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=ERROR msg=тоже\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  std::ostringstream debugOut;
  Logger::ToStream(debugOut, Level::Debug).debug("видно");
  EXPECT_NE(debugOut.str().find("level=DEBUG msg=видно\n"), std::string::npos);
}

TEST(LoggerTest, RecordsFromManyThreadsNeverInterleave) {
  std::ostringstream out;
  // No SinkOptions are given and out is read without a Flush while logger is alive, so a record
  // must be in the stream by the time its call returns.
  Logger logger = Logger::ToStream(out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([logger, t] {
      std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) logger.info("msg", {{"p", payload}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(out.str());
  // The back-reference demands 200 equal letters, so a line mixing two threads' payloads fails.
  // Four threads with 200 records each make the 800 counted below.
  std::regex line(R"(time=\S+Z level=INFO msg=msg p=([a-d])\1{199} i=\d+)");
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    ASSERT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_EQ(count, 800);
}

// A stream another thread may write while the test reads it.
class SyncStream : public std::ostream {
 public:
  // The base class is built before buf_, so it may only store the address; nothing is written
  // until construction ends.
  SyncStream() : std::ostream(&buf_) {}
  std::string text() {
    std::lock_guard lk(buf_.mu);
    return buf_.text;
  }

 private:
  // No put area is set up, so writes arrive through overflow or xsputn, and both take mu. text()
  // copies under the same lock.
  struct Buf : std::streambuf {
    std::mutex mu;
    std::string text;
    int_type overflow(int_type c) override {
      std::lock_guard lk(mu);
      if (c != traits_type::eof()) text += static_cast<char>(c);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lk(mu);
      text.append(s, static_cast<size_t>(n));
      return n;
    }
  } buf_;
};

// A flush period far longer than any test, so only Flush, a warning or the
// end of the sink writes.
SinkOptions Held() { return SinkOptions{std::chrono::hours(1), 0, {}}; }

// Returns what follows msg= on each line, fields included, without time and level. A line that is
// not a record is kept with a marker, so it fails the comparison instead of vanishing.
std::vector<std::string> MessagesIn(const std::string& text) {
  static const std::regex line(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=\w+ msg=(.*))");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    out.push_back(std::regex_match(l, m, line) ? m[1].str() : "НЕ ЗАПИСЬ: " + l);
  }
  return out;
}

TEST(BufferedLoggerTest, InfoWaitsUntilAWarningFlushOrTheEnd) {
  SyncStream out;
  {
    // The inner scope destroys the only Logger before the last check, which is what makes the
    // waiting record appear.
    Logger logger = Logger::ToStream(out, Level::Info, Held());
    logger.info("первая");
    logger.info("вторая", {{"k", 1}});
    EXPECT_EQ(out.text(), "");
    // A warning writes out what was waiting before itself, so the order of the calls is preserved.
    logger.warn("внимание");
    EXPECT_EQ(MessagesIn(out.text()), (std::vector<std::string>{"первая", "вторая k=1", "внимание"}));
    logger.info("третья");
    EXPECT_EQ(MessagesIn(out.text()).size(), 3u);
    logger.Flush();
    EXPECT_EQ(MessagesIn(out.text()).back(), "третья");
    logger.info("последняя");
  }
  EXPECT_EQ(MessagesIn(out.text()).back(), "последняя") << "the last copy's end must write what waits";
}

TEST(BufferedLoggerTest, TheFlusherWritesAWaitingRecordOnItsOwn) {
  SyncStream out;
  Logger logger = Logger::ToStream(out, Level::Info, SinkOptions{std::chrono::milliseconds(1), 0, {}});
  logger.info("сама");
  // The deadline only bounds a failing run; the loop ends as soon as text appears. There is no
  // Flush here because the 1 ms period has to do the work.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.text().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(MessagesIn(out.text()), std::vector<std::string>{"сама"});
}

TEST(BufferedLoggerTest, RecordsFromManyThreadsNeverInterleaveAndNoneIsLost) {
  SyncStream out;
  Logger logger = Logger::ToStream(out, Level::Info, SinkOptions{std::chrono::milliseconds(1), 0, {}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([logger, t] {
      // Past the 64 KiB a buffer holds, so the writers drain it themselves too.
      std::string payload(200, static_cast<char>('a' + t));
      // Ten warnings in each thread force writes in the middle of the buffered info records, so
      // both paths compete for the stream.
      for (int i = 0; i < 500; ++i) logger.log(i % 50 == 0 ? Level::Warn : Level::Info, "msg", {{"p", payload}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  logger.Flush();
  std::regex line(R"(time=\S+Z level=(INFO|WARN) msg=msg p=([a-d])\2{199} i=(\d+))");
  int count = 0;
  std::vector<int> next(4, 0);
  std::istringstream in(out.text());
  for (std::string l; std::getline(in, l); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    int t = m[2].str()[0] - 'a';
    // Each thread's numbers must rise from 0 without a gap, which catches loss and repetition as
    // well as wrong order.
    EXPECT_EQ(std::stoi(m[3].str()), next[t]++) << "one writer's records keep their order";
  }
  EXPECT_EQ(count, 2000);
}

// A clock the test moves by hand.
struct FakeClock {
  // Shared, so the function handed to the logger and the test see one counter, and atomic because
  // the logger may read it from another thread.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(int64_t by) { *ms += by; }
};

TEST(BufferedLoggerTest, InfoBeyondTheRateIsCountedNotWritten) {
  SyncStream out;
  FakeClock clock;
  // The limit is 3 records in a window of 1000 ms. n=0 to 2 are written; n=3, n=4, the debug
  // record and the one at 999 ms are dropped, giving count=4 when the next window opens at 1000.
  // That window holds three more infos, so the count line does not use up the limit. Then j 2 and
  // 3 are dropped, Flush reports count=2, and the window at 2000 does not report them again.
  Logger logger = Logger::ToStream(out, Level::Debug, SinkOptions{std::chrono::milliseconds(0), 3, clock.fn()});
  for (int i = 0; i < 5; ++i) logger.info("i", {{"n", i}});
  logger.debug("d");
  logger.warn("w");    // warnings are never dropped
  logger.error("e");
  clock.advance(999);
  logger.info("ещё в том же окне");
  clock.advance(1);
  logger.info("новое окно");
  for (int i = 0; i < 4; ++i) logger.info("j", {{"n", i}});
  logger.Flush();      // reports the count without waiting for the window to close
  clock.advance(1000);
  logger.info("после");
  EXPECT_EQ(MessagesIn(out.text()), (std::vector<std::string>{
                                        "i n=0", "i n=1", "i n=2", "w", "e",
                                        "\"пропущено строк\" count=4", "\"новое окно\"", "j n=0", "j n=1",
                                        "\"пропущено строк\" count=2", "после"}));
  // MessagesIn removes the level, so the raw text is searched to show that the count is logged as
  // a warning.
  EXPECT_NE(out.text().find("level=WARN msg=\"пропущено строк\" count=4\n"), std::string::npos);
}

TEST(BufferedLoggerTest, TheDropCountIsWrittenWhenTheWindowClosesWithoutMoreRecords) {
  SyncStream out;
  FakeClock clock;
  Logger logger = Logger::ToStream(out, Level::Info, SinkOptions{std::chrono::milliseconds(1), 1, clock.fn()});
  logger.info("a");
  logger.info("b");
  logger.info("c");
  // The window closes by the fake clock while the flusher wakes in real time, so the test polls.
  // No further record is logged, so the flusher itself has to notice the change and write the
  // count.
  clock.advance(1000);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (MessagesIn(out.text()).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(MessagesIn(out.text()), (std::vector<std::string>{"a", "\"пропущено строк\" count=2"}));
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// EXPECT_EXIT runs the block in a child process and searches its standard error. std::exit still
// runs exit handlers and static destructors, which gives a waiting info record its last chance to
// be written.
TEST(StderrLoggerTest, WaitingRecordsReachStandardErrorAtExit) {
  EXPECT_EXIT(
      {
        Logger().info("до выхода", {{"n", 1}});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "level=INFO msg=\"до выхода\" n=1\n");
}
#endif

}  // namespace
}  // namespace brelt::log
