/*
 * Checks the finished page, the two-letter mark made from the brand, and the static files served
 * beside it. Most page tests change a field or two of samplePage, render it and search for exact
 * fragments, so a change to the template's markup can fail them even when the values are right.
 * Where a fragment must not be repeated, countOf checks the number of matches. Initials and Asset
 * are called directly, without rendering.
 */
#include "web/page.h"
#include "web/page_internal.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace brelt::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Moving on by one character also counts overlapping matches: "aa" is found twice in "aaa".
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

Page samplePage() {
  // The values go in by position: brand, client, domain, version, token. They are all strings, so
  // a swapped pair would still compile.
  return Page{"VPN-брельт", "Анна Петрова", "vpn.example.org", "0.0.1",
              "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
}

std::string render(const Page& p) {
  auto r = Render(p);
  // The message is streamed only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("");
}

TEST(Render, BuiltInTemplateParses) { EXPECT_TRUE(CheckTemplate().has_value()); }

TEST(Render, TemplateErrorNamesThePage) {
  // The parser's own message, with its line number, must follow a prefix that names the page.
  const auto r = RenderTemplate("<p>\n<script>{{Brand}}</script>", samplePage());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "web: страница: шаблон, строка 2: заполнитель «Brand» стоит там, где значение нельзя экранировать");
  // The two initials are template values of their own, taken from the brand: "VPN-брельт" gives V
  // and P.
  EXPECT_EQ(RenderTemplate("<p>{{InitialA}}{{InitialB}}</p>", samplePage()).value_or(""), "<p>VP</p>");
}

TEST(Render, PlacesEveryValue) {
  const std::string html = render(samplePage());
  EXPECT_THAT(html, HasSubstr("<title>VPN-брельт — брельт</title>"));
  EXPECT_THAT(html, HasSubstr("<body data-domain=\"vpn.example.org\">"));
  EXPECT_THAT(html, HasSubstr("<span class=\"n\">V</span><span class=\"h\">P</span>"));
  EXPECT_THAT(html, HasSubstr("id=\"brand-name\">VPN-брельт</div>"));
  EXPECT_THAT(html, HasSubstr("id=\"client-name\">Анна Петрова</div>"));
  EXPECT_THAT(html, HasSubstr("id=\"foot-meta\">версия 0.0.1 · читаю состояние…</div>"));
  EXPECT_THAT(html, HasSubstr("id=\"s-domain\">vpn.example.org</span>"));
  EXPECT_THAT(html, HasSubstr("<html lang=\"ru\">"));
}

TEST(Render, EscapesMarkupInBrandWherever) {
  Page p = samplePage();
  // This brand holds all five characters that are escaped in text. Its only capital is Q, so the
  // mark must be "<" and "Q", each escaped after it is picked from the raw brand.
  p.Brand = "<b>\"Q\"&'x'</b>";
  const std::string html = render(p);
  const std::string esc = "&lt;b&gt;&#34;Q&#34;&amp;&#39;x&#39;&lt;/b&gt;";
  EXPECT_THAT(html, HasSubstr("<title>" + esc + " — брельт</title>"));
  EXPECT_THAT(html, HasSubstr("id=\"brand-name\">" + esc + "</div>"));
  // The mark: the first character upper-cased, then the first capital of the rest.
  EXPECT_THAT(html, HasSubstr("<span class=\"n\">&lt;</span><span class=\"h\">Q</span>"));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
}

TEST(Render, AttributeValueCannotEscapeItsQuotes) {
  Page p = samplePage();
  p.Domain = "x\" onmouseover=\"alert(1)";
  p.Token = "t'\"><script>alert(1)</script>";
  const std::string html = render(p);
  // The same domain is escaped by place: "=" turns into &#61; in this attribute but stays as it is
  // in the s-domain text below.
  EXPECT_THAT(html, HasSubstr("<body data-domain=\"x&#34; onmouseover&#61;&#34;alert(1)\">"));
  EXPECT_THAT(html, HasSubstr("<meta name=\"brelt-token\" content=\"t&#39;&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"));
  EXPECT_THAT(html, HasSubstr("id=\"s-domain\">x&#34; onmouseover=&#34;alert(1)</span>"));
  EXPECT_EQ(countOf(html, "<script"), 1u);  // only the page's own script element
}

TEST(Render, TokenStandsOnlyInItsMeta) {
  const Page p = samplePage();
  const std::string html = render(p);
  // Counting over the whole page catches a second copy of the token anywhere, which the fragment
  // check below would miss.
  EXPECT_EQ(countOf(html, p.Token), 1u);
  EXPECT_THAT(html, HasSubstr("<meta name=\"brelt-token\" content=\"" + p.Token + "\">"));
}

TEST(Render, BrokenTextIsReplacedNotPassedOn) {
  Page p = samplePage();
  // Three broken spots: a byte that is never valid UTF-8, a NUL, and a lead byte cut off by the
  // end. The NUL is added by count because a plain literal would end at it.
  p.ClientName = std::string("a\xff") + std::string(1, '\0') + "b\xd0";
  const std::string html = render(p);
  // The literal is split before "b" because a hex escape would otherwise take that letter as
  // another digit.
  EXPECT_THAT(html, HasSubstr("id=\"client-name\">a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd</div>"));
}

TEST(Render, EmptyBrandShowsPlaceholderMark) {
  Page p = samplePage();
  p.Brand.clear();
  // The second span stays in the page, only empty.
  EXPECT_THAT(render(p), HasSubstr("<span class=\"n\">•</span><span class=\"h\"></span>"));
}

// The ids the window script fills or listens to; each must stand exactly once.
TEST(Render, PageCarriesEveryElementTheScriptUses) {
  const std::string html = render(samplePage());
  const std::vector<std::string> ids = {
      "brand-name", "client-name", "foot-meta", "st-home", "st-diag", "nav",
      "home", "server", "key", "rules", "hotel", "diag",
      "orb", "state", "desc", "swbtn", "t-server", "t-lock", "t-conn", "home-notes",
      "s-state", "s-domain", "s-addr", "s-lat",
      "dev-add", "dev-card", "dev-num", "dev-sub", "dev-cpy-sub", "dev-qr-sub", "dev-happ", "dev-cpy-happ",
      "dev-qr-happ", "dev-msg", "keytxt", "cpy", "qr", "key-err",
      "exc-target", "exc-dir", "exc-add", "exc-msg", "exc-sub", "exc-reset", "exc-list", "exc-conf",
      "runtest", "d-prot", "d-lock", "d-ip", "diag-card", "diag-overall", "diag-body", "diag-seen",
      "selftest-card", "selftest-body", "diag-note"};
  // The closing quote is part of the search, so "key" does not match "key-err".
  for (const auto& id : ids) EXPECT_EQ(countOf(html, "id=\"" + id + "\""), 1u) << id;
}

TEST(Render, NavigationNamesSixPagesAndStartsOnHome) {
  const std::string html = render(samplePage());
  size_t at = 0;
  for (const std::string p : {"home", "server", "key", "rules", "hotel", "diag"}) {
    // Each search starts at the previous match, so the buttons must also stand in this order.
    at = html.find("data-p=\"" + p + "\"", at);
    ASSERT_NE(at, std::string::npos) << p;
  }
  EXPECT_THAT(html, HasSubstr("<button type=\"button\" class=\"active\" data-p=\"home\">"));
  EXPECT_THAT(html, HasSubstr("<section class=\"page show\" id=\"home\">"));
  EXPECT_EQ(countOf(html, "page show"), 1u);
}

// The page runs under a policy without inline script: no script body and no
// event-handler attribute may be in it.
TEST(Render, NoInlineScript) {
  const std::string html = render(samplePage());
  EXPECT_THAT(html, HasSubstr("<script src=\"/app.js\"></script>"));
  EXPECT_THAT(html, HasSubstr("<link rel=\"stylesheet\" href=\"/app.css\">"));
  EXPECT_THAT(html, Not(HasSubstr(" onclick=")));
  EXPECT_THAT(html, Not(HasSubstr(" onload=")));
  EXPECT_THAT(html, Not(HasSubstr("javascript:")));
  // This and the next check refuse double-quoted attribute values that start with an absolute or
  // protocol-relative address, so the page does not load from or link to another host that way.
  EXPECT_THAT(html, Not(HasSubstr("=\"http")));
  EXPECT_THAT(html, Not(HasSubstr("=\"//")));
}

TEST(Initials, Table) {
  struct Case {
    std::string brand, a, b;
  };
  // The first letter is upper-cased if a single-character form exists, so "ß" stays. The second is
  // the first capital after it, or else simply the next character, unchanged: "Тихий Узел" gives Т
  // and У, "brelt" gives B and r. A broken or U+FFFD first character gives the bullet and no
  // second letter, while a broken second one is shown as U+FFFD.
  const std::vector<Case> cases = {
      {"", "•", ""},
      {"\xff" "abc", "•", ""},
      {"\xef\xbf\xbd" "abc", "•", ""},
      {"\xd0", "•", ""},
      {"x", "X", ""},
      {"я", "Я", ""},
      {"brelt", "B", "r"},
      {"брельт", "Б", "р"},
      {"VPN-брельт", "V", "P"},
      {"Тихий Узел", "Т", "У"},
      {"Alpha", "A", "l"},
      {"aBRA", "A", "B"},
      {"щит ЁЖ", "Щ", "Ё"},
      {"1vpn", "1", "v"},
      {"<b>", "<", "b"},
      {"éclair Ωmega", "É", "Ω"},
      {"ab\xff", "A", "b"},
      {"a\xff", "A", "\xef\xbf\xbd"},
      // Every script with letter case, not only Latin, Greek and Cyrillic.
      {"ơnline Ứng", "Ơ", "Ứ"},
      {"ứng", "Ứ", "n"},
      {"ԱՐԵՎ", "Ա", "Ր"},
      {"ⴀⴁ", "Ⴀ", "ⴁ"},
      {"ǆ", "Ǆ", ""},
      {"\u0149alo", "\u0149", "a"},  // ŉ has no one-letter upper case
      {"ßtraße", "ß", "t"},
      {"\U00010428\U00010429", "\U00010400", "\U00010429"},
      {"ĳsland Ĳs", "Ĳ", "Ĳ"},
      {"中文", "中", "文"},
      {"İstanbul", "İ", "s"},
      {"xİ", "X", "İ"},
      {"aÉ", "A", "É"},
  };
  for (const auto& c : cases) {
    const auto [a, b] = Initials(c.brand);
    EXPECT_EQ(a, c.a) << c.brand;
    EXPECT_EQ(b, c.b) << c.brand;
  }
}

TEST(Asset, ServesTheTwoFilesWithTheirTypes) {
  const auto css = Asset("app.css");
  ASSERT_TRUE(css.has_value());
  EXPECT_EQ(css->ContentType, "text/css; charset=utf-8");
  // A marker from each file's content shows that the name leads to the right bytes, not just the
  // right type.
  EXPECT_THAT(std::string(css->Bytes), HasSubstr("--metal:"));

  const auto js = Asset("app.js");
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(js->ContentType, "text/javascript; charset=utf-8");
  EXPECT_THAT(std::string(js->Bytes), HasSubstr("window.BreltReady"));
}

TEST(Asset, AnyOtherNameIsNotFound) {
  // Names are matched as they stand, with no trimming, case folding or path clean-up. The page
  // asks for "/app.js" but Asset knows only "app.js", so the caller has to drop the slash first.
  for (const std::string name : {"index.html.tmpl", "/app.js", "APP.JS", "App.css", "", "app.js ", "static/app.js",
                                 "app.js/", "app", "../app.js"}) {
    EXPECT_FALSE(Asset(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace brelt::web
