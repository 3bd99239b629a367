/*
 * Checks how the printed output of the self-test script and its exit code are turned into one
 * structured result. The parser looks for the header, tracks the current section, collects marked
 * check lines, and then holds the summary line against both its own tallies and the exit code.
 * Codes 0, 1 and 2 go with green, warn and red, while 3 stands for a run that stopped early and
 * has no summary. The tests build their input with a helper that joins lines, and compare error
 * messages word for word. The mark recogniser and the JSON form are tested as well.
 */
#include "parse/selftest.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace brelt::parse {
namespace {

// The mode is the word after the colon; the time stamp behind it must not disturb the match.
constexpr std::string_view kHeader = "Самопроверка drumla, режим: online (2024-05-01 12:00:03)";

// A run as selftest.sh prints it: header, sections, check lines and the
// summary, with CRLF line ends as the Windows side receives them.
std::string run(std::initializer_list<std::string_view> lines) {
  std::string out;
  // The text is copied here, so temporaries such as std::string(kHeader) need to live only until
  // the call ends. The last line gets its CRLF too.
  for (std::string_view l : lines) out.append(l).append("\r\n");
  return out;
}

TEST(ParseSelfTest, GreenRun) {
  // The blank first line shows that the header need not open the output, and the ruler under it is
  // ignored. One mark is indented and the other has two blanks after it; both texts come out
  // trimmed.
  std::string out = run({"", std::string(kHeader), "============================", "[1] Сеть и DNS",
                         "  ✅ внешний адрес 203.0.113.7 совпадает с сервером", "[2] Защита",
                         "✅  pf работает", "", "ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (2 проверок)"});
  Result<SelfTest> got = ParseSelfTest(out, 0);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Mode, "online");
  EXPECT_EQ(got->Verdict, "green");
  EXPECT_EQ(got->Greens, 2);
  // An ASSERT, because the lines below index the vector.
  ASSERT_EQ(got->Checks.size(), 2u);
  EXPECT_EQ(got->Checks[0].Section, "Сеть и DNS");
  EXPECT_EQ(got->Checks[0].Level, "ok");
  EXPECT_EQ(got->Checks[0].Text, "внешний адрес 203.0.113.7 совпадает с сервером");
  EXPECT_EQ(got->Checks[1].Section, "Защита");
  EXPECT_EQ(got->Checks[1].Text, "pf работает");
  // Compares the encoded text byte for byte, so the order of the keys and the name exit_code are
  // fixed as well. The adjacent raw literals join into one string.
  EXPECT_EQ(json::Encode(*got),
            R"({"mode":"online","checks":[{"section":"Сеть и DNS","level":"ok","text":"внешний адрес 203.0.113.7 )"
            R"(совпадает с сервером"},{"section":"Защита","level":"ok","text":"pf работает"}],"greens":2,"warns":0,)"
            R"("fails":0,"verdict":"green","exit_code":0})");
}

TEST(ParseSelfTest, RedWarnAndPrematureRuns) {
  struct Case {
    std::string name;
    std::string out;
    int64_t exit;
    std::string verdict;
    // Tallies of the check lines themselves: the premature run has no summary and still counts one
    // warning.
    int64_t greens, warns, fails;
  };
  // The warning sign may be followed by the variation selector U+FE0F or not, and both spellings
  // add to the same tally. In the last case the first summary claims 9 and 9, which would not fit
  // the checks; it is dropped, and the later one is compared with the single green line.
  const Case cases[] = {
      {"red", run({kHeader, "[1] Туннель", "❌ Happ не запущен", "⚠️ задержка 900 мс", "✅ pf работает",
                   "ИТОГ: ❌ КРАСНОЕ (красных: 1, предупреждений: 1)"}),
       2, "red", 1, 1, 1},
      {"warn with selector", run({kHeader, "⚠️ задержка 900 мс", "⚠ DNS медленный",
                                  "ИТОГ: ⚠️  есть предупреждения (2), красного нет"}),
       1, "warn", 0, 2, 0},
      {"warn without selector, tab", run({kHeader, "⚠ задержка", "ИТОГ: ⚠\tесть предупреждения (1), красного нет"}),
       1, "warn", 0, 1, 0},
      {"premature", run({kHeader, "[1] Сеть", "⚠️ нет сети, дальше не проверяю"}), 3, "premature", 0, 1, 0},
      {"offline, second header ignored",
       run({"Самопроверка drumla, режим: offline", "Самопроверка drumla, режим: online",
            "ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (0 проверок)"}),
       0, "green", 0, 0, 0},
      {"later summary replaces earlier",
       run({kHeader, "ИТОГ: ❌ КРАСНОЕ (красных: 9, предупреждений: 9)", "✅ ok", "ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (1 проверок)"}),
       0, "green", 1, 0, 0},
  };
  for (const auto& c : cases) {
    Result<SelfTest> got = ParseSelfTest(c.out, c.exit);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Verdict, c.verdict) << c.name;
    EXPECT_EQ(got->ExitCode, c.exit) << c.name;
    EXPECT_EQ(got->Greens, c.greens) << c.name;
    EXPECT_EQ(got->Warns, c.warns) << c.name;
    EXPECT_EQ(got->Fails, c.fails) << c.name;
  }
  // Index 4 is the offline case, so a row inserted above it would break this check. The table has
  // no column for the mode, which is why the run is parsed a second time. It also shows that the
  // first header wins over the online one after it.
  Result<SelfTest> offline = ParseSelfTest(cases[4].out, 0);
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(offline->Mode, "offline");
}

TEST(ParseSelfTest, HeaderPatternOnRealLines) {
  // The mode must end at an ASCII word boundary: a dot, a blank or a Cyrillic letter may follow,
  // but not x, _ or 5. The prefix must open the line and have exactly one blank before the mode,
  // and case matters.
  const std::pair<std::string_view, bool> cases[] = {
      {"Самопроверка drumla, режим: online", true},
      {"Самопроверка drumla, режим: offline — сервер не трогаю", true},
      {"Самопроверка drumla, режим: online.", true},
      {"Самопроверка drumla, режим: onlineрежим", true},  // a Cyrillic letter is no ASCII word character
      {"Самопроверка drumla, режим: onlinex", false},
      {"Самопроверка drumla, режим: online_2", false},
      {"Самопроверка drumla, режим: online5", false},
      {"Самопроверка drumla, режим: ONLINE", false},
      {"Самопроверка drumla, режим:  online", false},
      {"# Самопроверка drumla, режим: online", false},
      {"Самопроверка drumla режим: online", false},
  };
  for (const auto& [header, ok] : cases) {
    Result<SelfTest> got = ParseSelfTest(run({header, "ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (0 проверок)"}), 0);
    EXPECT_EQ(got.has_value(), ok) << header;
    if (!ok) {
      // A header that does not match is treated as absent, so the message is the same as for a run
      // that never printed one.
      EXPECT_EQ(got.error().message(),
                "selftest.sh: нет шапки «Самопроверка drumla, режим: …» (скрипт упал до начала или формат изменился)");
    }
  }
}

TEST(ParseSelfTest, SectionsAndMarks) {
  // Nine lines stand between header and summary, and four of them are checks: one green, two
  // warnings and one failure. "[x] не раздел" and "[1]без пробела" are neither sections nor
  // errors, and a mark at the end of a line does not count. The summary claims 1 red and 2
  // warnings, which must agree with these tallies or the parse would fail.
  std::string out = run({kHeader, "✅ до раздела", "[12] Раздел: с ] скобкой  ", "[x] не раздел", "[1]без пробела",
                         "⚠️   предупреждение  ", "⚠предупреждение", "❌", "не отметка ✅", "[3] ",
                         "ИТОГ: ❌ КРАСНОЕ (красных: 1, предупреждений: 2)"});
  Result<SelfTest> got = ParseSelfTest(out, 2);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->Checks.size(), 4u);
  // A check printed before the first section keeps an empty section name.
  EXPECT_EQ(got->Checks[0].Section, "");
  // The title starts after the first closing bracket, so a later bracket belongs to it. Trailing
  // blanks are cut.
  EXPECT_EQ(got->Checks[1].Section, "Раздел: с ] скобкой");
  EXPECT_EQ(got->Checks[1].Text, "предупреждение");
  EXPECT_EQ(got->Checks[2].Text, "предупреждение");
  // A mark with nothing behind it is still a check, with an empty text.
  EXPECT_EQ(got->Checks[3].Level, "fail");
  EXPECT_EQ(got->Checks[3].Text, "");
}

TEST(ParseSelfTest, Errors) {
  // Claims exactly one green check; the cases pair it with runs that do or do not bear this out.
  const std::string kGreen1 = "ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (1 проверок)";
  struct Case {
    std::string out;
    int64_t exit;
    std::string want;
  };
  // Exit code 3 never goes with a summary, and this is reported ahead of the tallies: one warning
  // under a green summary at code 3 gives the code message. Without a summary, code 3 is still
  // refused after a lone green check or when a failure was printed. A green summary also demands
  // zero warnings, so 1 green and 1 warning does not fit "(1 проверок)". The 20-digit count does
  // not fit int64_t; it is quoted as written and counts as a mismatch.
  const Case cases[] = {
      {"", 0, "selftest.sh: нет шапки «Самопроверка drumla, режим: …» (скрипт упал до начала или формат изменился)"},
      {run({"✅ ok", kGreen1}), 0,
       "selftest.sh: нет шапки «Самопроверка drumla, режим: …» (скрипт упал до начала или формат изменился)"},
      {run({kHeader, "✅ ok"}), 0, "selftest.sh: нет строки «ИТОГ:» (вывод обрезан или скрипт упал), код выхода 0"},
      {run({kHeader, "⚠️ w", "❌ f"}), 3,
       "selftest.sh: нет строки «ИТОГ:» (вывод обрезан или скрипт упал), код выхода 3"},
      {run({kHeader, "✅ ok"}), 3, "selftest.sh: нет строки «ИТОГ:» (вывод обрезан или скрипт упал), код выхода 3"},
      {run({kHeader, "✅ ok"}), -1,
       "selftest.sh: нет строки «ИТОГ:» (вывод обрезан или скрипт упал), код выхода -1"},
      {run({kHeader, "⚠️ w", kGreen1}), 3, "selftest.sh: код выхода 3 несовместим со строкой «ИТОГ:»"},
      {run({kHeader, "✅ ok", kGreen1}), 1, "selftest.sh: итог «зелёное», а код выхода 1 (ждали 0)"},
      {run({kHeader, "✅ ok", "⚠️ w", kGreen1}), 0,
       "selftest.sh: итог «зелёное (1)» не сходится со строками: ✅1 ⚠1 ❌0"},
      {run({kHeader, "✅ ok", "ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (2 проверок)"}), 0,
       "selftest.sh: итог «зелёное (2)» не сходится со строками: ✅1 ⚠0 ❌0"},
      {run({kHeader, "✅ ok", "ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (99999999999999999999 проверок)"}), 0,
       "selftest.sh: итог «зелёное (99999999999999999999)» не сходится со строками: ✅1 ⚠0 ❌0"},
      {run({kHeader, "❌ f", "ИТОГ: ❌ КРАСНОЕ (красных: 1, предупреждений: 0)"}), 1,
       "selftest.sh: итог «красное», а код выхода 1 (ждали 2)"},
      {run({kHeader, "❌ f", "⚠ w", "ИТОГ: ❌ КРАСНОЕ (красных: 1, предупреждений: 0)"}), 2,
       "selftest.sh: итог «красных 1, предупреждений 0» не сходится со строками: ⚠1 ❌1"},
      {run({kHeader, "⚠ w", "ИТОГ: ⚠️ есть предупреждения (1), красного нет"}), 2,
       "selftest.sh: итог «предупреждения», а код выхода 2 (ждали 1)"},
      {run({kHeader, "⚠ w", "❌ f", "ИТОГ: ⚠️ есть предупреждения (1), красного нет"}), 1,
       "selftest.sh: итог «предупреждений 1» не сходится со строками: ⚠1 ❌1"},
      {run({kHeader, "⚠ w", "ИТОГ: ⚠️ есть предупреждения (01), красного нет"}), 1, ""},
      {run({kHeader, "ИТОГ: ⚠️есть предупреждения (0), красного нет"}), 1,
       "selftest.sh: нераспознанная строка итога \"ИТОГ: ⚠️есть предупреждения (0), красного нет\""},
      {run({kHeader, "ИТОГ: ⚠️\xEF\xB8\x8F есть предупреждения (0), красного нет"}), 1,
       "selftest.sh: нераспознанная строка итога \"ИТОГ: ⚠️️ есть предупреждения (0), красного нет\""},
      {run({kHeader, "ИТОГ: всё \"хорошо\"\tнаверное"}), 0,
       "selftest.sh: нераспознанная строка итога \"ИТОГ: всё \\\"хорошо\\\"\\tнаверное\""},
      {run({kHeader, "ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (1 проверок) и ещё"}), 0,
       "selftest.sh: нераспознанная строка итога \"ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (1 проверок) и ещё\""},
      {run({kHeader, "ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (١ проверок)"}), 0,
       "selftest.sh: нераспознанная строка итога \"ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (١ проверок)\""},
  };
  // The summary line is matched more strictly than a check line: a blank must follow the warning
  // sign, a second U+FE0F is refused, and so are trailing words and digits outside ASCII. The
  // unrecognised line is quoted in the message with its quotes and tabs escaped.
  for (const auto& c : cases) {
    Result<SelfTest> got = ParseSelfTest(c.out, c.exit);
    // The case without a message must parse: "(01)" is read as the number 1 and agrees with the
    // one warning.
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.out;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.out;
    EXPECT_EQ(got.error().message(), c.want) << c.out;
  }
}

TEST(MarkLevel, Marks) {
  struct Case {
    std::string_view line, level, rest;
    bool found;
  };
  // The mark must be the very first character, so a caller has to trim the line beforehand. The
  // remainder is trimmed on both sides, a no-break space included, and needs no blank after the
  // mark. The information sign is not a level.
  const Case cases[] = {
      {"✅ готово", "ok", "готово", true},
      {"❌\tсломано ", "fail", "сломано", true},
      {"⚠ осторожно", "warn", "осторожно", true},
      {"⚠️ осторожно", "warn", "осторожно", true},
      {"⚠️осторожно", "warn", "осторожно", true},
      {"⚠️\xC2\xA0осторожно", "warn", "осторожно", true},
      {"ℹ️ справка", "", "", false},
      {" ✅ не обрезана", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    LevelMark m = markLevel(c.line);
    EXPECT_EQ(m.found, c.found) << c.line;
    EXPECT_EQ(m.level, c.level) << c.line;
    // For a line without a mark the remainder is left unspecified here; just the empty level is
    // required.
    if (c.found) {
      EXPECT_EQ(m.rest, c.rest) << c.line;
    }
  }
}

TEST(SelfTestJSON, NoChecksIsNull) {
  Result<SelfTest> got = ParseSelfTest(run({"Самопроверка drumla, режим: offline", "ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (0 проверок)"}), 0);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // An empty list of checks is encoded as null, not as [], and readers of the JSON have to expect
  // both null and an array.
  EXPECT_EQ(json::Encode(*got),
            R"({"mode":"offline","checks":null,"greens":0,"warns":0,"fails":0,"verdict":"green","exit_code":0})");
}

}  // namespace
}  // namespace brelt::parse
