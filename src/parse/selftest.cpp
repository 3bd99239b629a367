/*
 * Turns a self-test's printed output and exit code into one record, and refuses it when the two
 * disagree. ParseSelfTest feeds each non-empty line to classify, which fills a Scan with the mode,
 * the checks, their counts and the summary line. Once the lines are read, the summary's wording
 * selects judgeGreen, judgeRed or judgeWarn, which compares the exit code and the printed counts
 * with what was counted. The summary and the regex matches are views into the caller's output, so
 * that text must outlive the parse.
 */
#include "parse/selftest.h"

#include <charconv>
#include <optional>

#include <boost/regex.hpp>

#include "base/strings.h"
#include "parse/text.h"

namespace brelt::parse {
namespace {

constexpr std::string_view kOk = "✅";
constexpr std::string_view kFail = "❌";
constexpr std::string_view kWarn = "⚠";
constexpr std::string_view kEmojiSelector = "\xEF\xB8\x8F";  // U+FE0F

// The patterns run on UTF-8 bytes, so each keeps the meaning it has on
// characters: digits, white space and the word boundary are spelled as ASCII
// sets (no locale decides them), anchors hold the whole line, and the
// optional U+FE0F is grouped as its three bytes.
struct Patterns {
  // The end is left open, so more text may follow the mode, but the lookahead refuses a longer
  // word such as "online2".
  boost::regex header{"\\AСамопроверка drumla, режим: (online|offline)(?![0-9A-Za-z_])"};
  boost::regex section{"\\A\\[[0-9]+\\] ([^\\n]+)\\z"};
  boost::regex green{"\\AИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ \\(([0-9]+) проверок\\)\\z"};
  boost::regex red{"\\AИТОГ: ❌ КРАСНОЕ \\(красных: ([0-9]+), предупреждений: ([0-9]+)\\)\\z"};
  boost::regex warn{
      "\\AИТОГ: ⚠(?:\xEF\xB8\x8F)?[\\t\\n\\f\\r ]+есть предупреждения \\(([0-9]+)\\), красного нет\\z"};
};

// Compiled on the first call and then shared; C++ makes the initialisation of a local static safe
// when several threads arrive at once.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// On success m holds pointers into the bytes of line, not copies, so those bytes must stay alive
// while m is read.
bool search(const boost::regex& re, std::string_view line, boost::cmatch& m) {
  try {
    return boost::regex_search(line.data(), line.data() + line.size(), m, re);
  } catch (const std::exception&) {
    return false;  // the matcher's own limits; the line then counts as not matching
  }
}

// A count captured from the summary. One too large for 64 bits has no value
// and so equals no count of lines; messages still show it as written.
struct Count {
  std::optional<int64_t> value;
  std::string shown;
};

Count count(const boost::csub_match& digits) {
  std::string_view s(digits.first, static_cast<size_t>(digits.length()));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size()) return {v, std::to_string(v)};
  // Only the shown text is built here: leading zeros go, as they do for a count that fits, where
  // "007" is shown as "7".
  size_t nz = s.find_first_not_of('0');
  return {std::nullopt, std::string(nz == std::string_view::npos ? "0" : s.substr(nz))};
}

bool same(const Count& c, int64_t n) { return c.value.has_value() && *c.value == n; }

struct Scan {
  SelfTest test;
  bool haveHeader = false;
  std::string current;  // title of the section being read
  // A view into the parsed output; unset means that no summary line has been met.
  std::optional<std::string_view> summary;
};

void classify(Scan& scan, std::string_view line) {
  const Patterns& p = patterns();
  boost::cmatch m;
  // Only the first header sets the mode; a later line like it goes through the tests below as an
  // ordinary line.
  if (!scan.haveHeader && search(p.header, line, m)) {
    scan.test.Mode = m.str(1);
    scan.haveHeader = true;
    return;
  }
  // Taken by its prefix alone, so that a summary with unknown wording is kept and reported later
  // instead of being dropped as an unmarked line. A repeated summary replaces the earlier one.
  if (line.starts_with("ИТОГ:")) {
    scan.summary = line;
    return;
  }
  if (search(p.section, line, m)) {
    scan.current = m.str(1);
    return;
  }
  LevelMark mark = markLevel(line);
  // Lines without a mark, such as free text between checks, are left out of the record without an
  // error.
  if (!mark.found) return;
  scan.test.Checks.push_back(Check{scan.current, std::string(mark.level), std::string(mark.rest)});
  if (mark.level == "ok") ++scan.test.Greens;
  if (mark.level == "warn") ++scan.test.Warns;
  if (mark.level == "fail") ++scan.test.Fails;
}

Result<SelfTest> judgeGreen(SelfTest t, const boost::cmatch& m) {
  t.Verdict = "green";
  if (t.ExitCode != 0) return Failf("selftest.sh: итог «зелёное», а код выхода {} (ждали 0)", t.ExitCode);
  Count n = count(m[1]);
  // All three counts are tested: "(12 проверок)" passes only with twelve ✅ lines and not one ⚠ or
  // ❌.
  if (t.Fails != 0 || t.Warns != 0 || !same(n, t.Greens)) {
    return Failf("selftest.sh: итог «зелёное ({})» не сходится со строками: ✅{} ⚠{} ❌{}", n.shown, t.Greens,
                 t.Warns, t.Fails);
  }
  return t;
}

Result<SelfTest> judgeRed(SelfTest t, const boost::cmatch& m) {
  t.Verdict = "red";
  if (t.ExitCode != 2) return Failf("selftest.sh: итог «красное», а код выхода {} (ждали 2)", t.ExitCode);
  Count fails = count(m[1]);
  Count warns = count(m[2]);
  // This summary carries no count of green lines, so t.Greens is not compared. "красных: 2,
  // предупреждений: 1" needs exactly two ❌ lines and one ⚠ line.
  if (!same(fails, t.Fails) || !same(warns, t.Warns)) {
    return Failf("selftest.sh: итог «красных {}, предупреждений {}» не сходится со строками: ⚠{} ❌{}", fails.shown,
                 warns.shown, t.Warns, t.Fails);
  }
  return t;
}

Result<SelfTest> judgeWarn(SelfTest t, const boost::cmatch& m) {
  t.Verdict = "warn";
  if (t.ExitCode != 1) return Failf("selftest.sh: итог «предупреждения», а код выхода {} (ждали 1)", t.ExitCode);
  Count n = count(m[1]);
  // One ❌ line is enough to refuse a warning verdict, even when the printed number of warnings is
  // right.
  if (t.Fails != 0 || !same(n, t.Warns)) {
    return Failf("selftest.sh: итог «предупреждений {}» не сходится со строками: ⚠{} ❌{}", n.shown, t.Warns,
                 t.Fails);
  }
  return t;
}

}  // namespace

void Check::write(json::Writer& w) const {
  w.beginObject().member("section", Section).member("level", Level).member("text", Text).endObject();
}

void SelfTest::write(json::Writer& w) const {
  w.beginObject().member("mode", Mode).key("checks");
  if (Checks.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const Check& c : Checks) c.write(w);
    w.endArray();
  }
  w.member("greens", Greens).member("warns", Warns).member("fails", Fails);
  w.member("verdict", Verdict).member("exit_code", ExitCode).endObject();
}

LevelMark markLevel(std::string_view line) {
  std::string_view level;
  if (line.starts_with(kOk)) {
    level = "ok", line.remove_prefix(kOk.size());
  } else if (line.starts_with(kFail)) {
    level = "fail", line.remove_prefix(kFail.size());
  } else if (line.starts_with(kWarn)) {
    level = "warn", line.remove_prefix(kWarn.size());
    // The selector is removed before the trim; otherwise its three bytes would stay at the head of
    // the check's text.
    if (line.starts_with(kEmojiSelector)) line.remove_prefix(kEmojiSelector.size());
  } else {
    return {};
  }
  return {level, strings::TrimUnicodeSpace(line), true};
}

Result<SelfTest> ParseSelfTest(std::string_view output, int64_t exitCode) {
  Scan scan;
  scan.test.ExitCode = exitCode;
  LineReader lines(output);
  while (std::optional<std::string_view> next = lines.next()) {
    std::string_view line = *next;
    if (!line.empty()) classify(scan, line);
  }
  SelfTest& t = scan.test;
  if (!scan.haveHeader) {
    return Fail("selftest.sh: нет шапки «Самопроверка drumla, режим: …» (скрипт упал до начала или формат изменился)");
  }
  if (!scan.summary) {
    // Exit code 3 alone does not excuse a missing summary: at least one warning and no failure
    // must have been read, or the output counts as cut off.
    if (exitCode == 3 && t.Warns > 0 && t.Fails == 0) {
      t.Verdict = "premature";
      return std::move(t);
    }
    return Failf("selftest.sh: нет строки «ИТОГ:» (вывод обрезан или скрипт упал), код выхода {}", exitCode);
  }
  // Code 3 stands for a run that stopped before its summary, so having both is a contradiction
  // whatever the summary says.
  if (exitCode == 3) return Fail("selftest.sh: код выхода 3 несовместим со строкой «ИТОГ:»");
  const Patterns& p = patterns();
  boost::cmatch m;
  // Moving t away leaves m valid, since its captures point into the output text and not into the
  // record.
  if (search(p.green, *scan.summary, m)) return judgeGreen(std::move(t), m);
  if (search(p.red, *scan.summary, m)) return judgeRed(std::move(t), m);
  if (search(p.warn, *scan.summary, m)) return judgeWarn(std::move(t), m);
  return Failf("selftest.sh: нераспознанная строка итога {}", strings::Quote(*scan.summary));
}

}  // namespace brelt::parse
