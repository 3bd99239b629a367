/*
 * Checks the HTML template in two stages. Templates that should be filled go through fill, which
 * parses them, puts the test value in for V and a fixed "w" for W, and compares the whole output.
 * Templates that should be refused stop at parse, and some of them also have their full message
 * and line number compared.
 */
#include "web/html_template.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <array>
#include <string>
#include <vector>

namespace brelt::web {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// V and W are the only known placeholders, and their order here sets the order of the values that
// fill passes.
Result<HtmlTemplate> parse(std::string_view text) { return HtmlTemplate::Parse(text, {"V", "W"}); }

std::string fill(std::string_view text, std::string_view v) {
  auto t = parse(text);
  EXPECT_TRUE(t.has_value()) << text << ": " << (t.has_value() ? "" : t.error().message());
  // The failure is already recorded, so the empty string only keeps the test from reading a
  // missing template.
  if (!t.has_value()) return "";
  const std::array<std::string_view, 2> values = {v, "w"};
  return t->Fill(values);
}

TEST(HtmlTemplate, FillsEachPlaceForItsContext) {
  struct Case {
    std::string tmpl, value, want;
  };
  // Quoted attributes escape more than text does: "=", tab, newline and backtick also become
  // numeric references. Malformed UTF-8 gives one U+FFFD per bad byte, so C0 80 yields two and ED
  // A0 80 yields three.
  const std::vector<Case> cases = {
      {"<p>{{V}}</p>", "a<b>&\"'c", "<p>a&lt;b&gt;&amp;&#34;&#39;c</p>"},
      {"<title>{{ V }} — x</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt; — x</title>"},
      {"<div data-x=\"{{V}}\"></div>", "\" onclick=\"f()", "<div data-x=\"&#34; onclick&#61;&#34;f()\"></div>"},
      {"<div title='{{V}}'></div>", "it's", "<div title='it&#39;s'></div>"},
      {"<meta name=\"n\" content=\"{{V}}\">", "a\tb\nc`d", "<meta name=\"n\" content=\"a&#9;b&#10;c&#96;d\">"},
      {"<p>{{V}}{{W}}</p>", "", "<p>w</p>"},
      {"<p>{{V}}</p>", std::string("x\0y", 3), "<p>x\xef\xbf\xbdy</p>"},
      {"<p>{{V}}</p>", "\xc0\x80", "<p>\xef\xbf\xbd\xef\xbf\xbd</p>"},        // overlong NUL
      {"<p>{{V}}</p>", "\xed\xa0\x80", "<p>\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd</p>"},  // surrogate
      {"<p>{{V}}</p>", "Ёж 🦔", "<p>Ёж 🦔</p>"},
      {"<!DOCTYPE html><!-- c --><p a=b>{{V}}</p>", "1", "<!DOCTYPE html><!-- c --><p a=b>1</p>"},
      {"<script src=\"/x.js\"></script><p>{{V}}</p>", "1", "<script src=\"/x.js\"></script><p>1</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.tmpl, c.value), c.want) << c.tmpl;
}

// Places where no escaping makes a value safe are refused when parsing, so
// such a template never reaches a page.
TEST(HtmlTemplate, RefusesUnsafePlaces) {
  // V is a known name, so the place alone causes each refusal. A meta with a name may take a value
  // in content, but http-equiv rules it out even when it comes after the placeholder, so the whole
  // tag must be read before deciding.
  const std::vector<std::string> templates = {
      "<script>var x = '{{V}}';</script>",
      "<SCRIPT>{{V}}</SCRIPT>",
      "<style>p{color:{{V}}}</style>",
      "<!-- {{V}} -->",
      "<{{V}}>",
      "<p><{{V}} x>",
      "<title></{{V}}>",
      "<p {{V}}=\"1\">",
      "<p class={{V}}>",
      "<a href=\"{{V}}\">",
      "<img src=\"{{V}}\">",
      "<p onclick=\"{{V}}\">",
      "<p style=\"{{V}}\">",
      "<p class=\"{{V}}\">",
      "<meta http-equiv=\"refresh\" content=\"{{V}}\">",
      "<meta content=\"{{V}}\" http-equiv=\"refresh\" name=\"x\">",
      "<div content=\"{{V}}\">",
      "</p{{V}}>",
      "<!DOCTYPE {{V}}>",
      "<noscript>{{V}}</noscript>",
  };
  for (const auto& t : templates) EXPECT_FALSE(parse(t).has_value()) << t;
}

TEST(HtmlTemplate, ReportsWhereAndWhat) {
  struct Case {
    std::string tmpl, message;
  };
  const std::vector<Case> cases = {
      {"<p>\n\n{{Nope}}</p>", "шаблон, строка 3: неизвестный заполнитель «Nope»"},
      {"<p>{{V</p>", "шаблон, строка 1: заполнитель без «}}»"},
      {"<p\nclass=\"a\"", "шаблон, строка 2: шаблон обрывается внутри тега или комментария"},
      {"<script>x", "шаблон, строка 1: элемент <script> не закрыт"},
      {"<a\nhref=\"{{V}}\">", "шаблон, строка 2: заполнитель «V» в атрибуте href недопустим"},
      {"<script>{{V}}</script>", "шаблон, строка 1: заполнитель «V» стоит там, где значение нельзя экранировать"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.tmpl);
    // The test must stop here on success, since the next line reads the error.
    ASSERT_FALSE(r.has_value()) << c.tmpl;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(HtmlTemplate, RawTextEndsOnlyAtItsOwnCloser) {
  // "</scriptx" does not close the element, so the placeholder is still inside it.
  EXPECT_FALSE(parse("<script>a</scriptx>{{V}}</script>").has_value());
  EXPECT_EQ(fill("<script>if (a</b) {}</script ><p>{{V}}</p>", "<"), "<script>if (a</b) {}</script ><p>&lt;</p>");
}

}  // namespace
}  // namespace brelt::web
