#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace brelt::log {
namespace {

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
  std::regex line(R"(time=\S+Z level=INFO msg=msg p=([a-d])\1{199} i=\d+)");
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    ASSERT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace brelt::log
