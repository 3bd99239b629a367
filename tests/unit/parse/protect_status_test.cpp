/*
 * Checks the parser that turns the status report of the protection script into four flags, and the
 * two verdicts computed from them. Rows are recognised by their label and may come in another
 * order, with CRLF ends or with unrelated lines between them. A report fails when one of the four
 * rows is missing or when a known label carries an unknown value. The labels and values are
 * matched as literal Russian text, so a change in the script's output has to be mirrored here.
 */
#include "parse/protect_status.h"

#include <gtest/gtest.h>

namespace brelt::parse {
namespace {

// The title line has no known label and is passed over like other unknown lines.
constexpr std::string_view kAllOn =
    "== защита ==\n"
    "флаг: включена\n"
    "pf: работает\n"
    "правила: загружены\n"
    "главный набор pf: якорь com.apple/* на месте\n";

TEST(ParseProtectStatus, Rows) {
  struct Case {
    std::string_view name, out;
    // The two verdicts are independent: with the anchor missing isProtected holds and lock does
    // not, and with the flag off it is the other way round.
    bool flag, pf, rules, anchor, isProtected, lock;
  };
  // A near miss is ignored, not refused: "флаг:включена" lacks the blank after the colon and
  // "Флаг:" has a capital, so neither counts as the row. A repeated row overwrites the earlier
  // one.
  const Case cases[] = {
      {"all on", kAllOn, true, true, true, true, true, true},
      {"anchor missing",
       "флаг: включена\r\npf: работает\r\nправила: загружены\r\n"
       "главный набор pf: якоря com.apple/* НЕТ, наши правила не действуют\r\n",
       true, true, true, false, true, false},
      {"flag off, lock holds",
       "  флаг: выключена  \npf: работает\nправила: загружены\nглавный набор pf: якорь com.apple/* на месте",
       false, true, true, true, false, true},
      {"all off, rows in another order",
       "главный набор pf: якоря com.apple/* НЕТ, наши правила не действуют\nправила: НЕ загружены\n"
       "pf: ВЫКЛЮЧЕН\nфлаг: выключена\n",
       false, false, false, false, false, false},
      {"repeated row takes the later value",
       "флаг: выключена\npf: работает\nправила: загружены\nглавный набор pf: якорь com.apple/* на месте\n"
       "флаг: включена\n",
       true, true, true, true, true, true},
      {"unknown lines ignored",
       "pf status: Enabled\nфлаг включена\nфлаг:включена\nФлаг: что угодно\nфлаг: включена\npf: работает\n"
       "правила: загружены\nглавный набор pf: якорь com.apple/* на месте",
       true, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    Result<ProtectStatus> got = ParseProtectStatus(c.out);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->FlagOn, c.flag) << c.name;
    EXPECT_EQ(got->PFRunning, c.pf) << c.name;
    EXPECT_EQ(got->RulesLoaded, c.rules) << c.name;
    EXPECT_EQ(got->MainAnchor, c.anchor) << c.name;
    EXPECT_EQ(got->Protected(), c.isProtected) << c.name;
    EXPECT_EQ(got->Lock(), c.lock) << c.name;
  }
}

TEST(ParseProtectStatus, Errors) {
  // Missing rows are reported in a fixed order, flag, pf, rules, anchor, so an empty report names
  // just the flag. A bad value wins over a missing row: "флаг: вкл" is reported although the rules
  // row is absent too. The quoted line is trimmed and escaped, a tab as \t and the byte FF as
  // \xff.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "protect.sh status: нет строки \"флаг:\" (формат вывода изменился или скрипт упал)"},
      {"pf: работает\nправила: загружены\nглавный набор pf: якорь com.apple/* на месте",
       "protect.sh status: нет строки \"флаг:\" (формат вывода изменился или скрипт упал)"},
      {"флаг: включена\nправила: загружены\n",
       "protect.sh status: нет строки \"pf:\" (формат вывода изменился или скрипт упал)"},
      {"флаг: включена\npf: работает\nглавный набор pf: якорь com.apple/* на месте",
       "protect.sh status: нет строки \"правила:\" (формат вывода изменился или скрипт упал)"},
      {"флаг: включена\npf: работает\nправила: загружены\n",
       "protect.sh status: нет строки \"главный набор pf:\" (формат вывода изменился или скрипт упал)"},
      {"флаг: вкл\npf: работает", "protect.sh status: неизвестное значение в строке \"флаг: вкл\""},
      {"  флаг: включена (давно)\r\n", "protect.sh status: неизвестное значение в строке \"флаг: включена (давно)\""},
      {"флаг: включена\npf: работает\tдавно", "protect.sh status: неизвестное значение в строке \"pf: работает\\tдавно\""},
      {"правила: \xFF", "protect.sh status: неизвестное значение в строке \"правила: \\xff\""},
  };
  for (const auto& [out, want] : cases) {
    Result<ProtectStatus> got = ParseProtectStatus(out);
    ASSERT_FALSE(got.has_value()) << out;
    EXPECT_EQ(got.error().message(), want) << out;
  }
}

}  // namespace
}  // namespace brelt::parse
