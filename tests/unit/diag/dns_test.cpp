/*
 * Checks the path from the text a DNS probe prints to the verdict built on it. ParseDNSProbe turns
 * the text into a header total and a table of packets per resolver, and DNSLeak judges that table
 * against a list of allowed resolvers. The parser's accepted inputs and exact error texts come
 * first, then the verdicts on hand-made tables, and finally parser output is fed straight into
 * DNSLeak. That chain holds only while the parser writes addresses in the same canonical spelling
 * the allowed list uses, because DNSLeak compares plain texts.
 */
#include "diag/dns.h"

#include <gtest/gtest.h>

namespace brelt::diag {
namespace {

using Table = std::map<std::string, int64_t>;

TEST(ParseDNSProbe, ReadsTotalAndPerResolverSums) {
  struct Case {
    const char* name;
    std::string out;
    int64_t total;
    Table resolvers;
  };
  // Layout carries no meaning: CRLF, tabs, indentation, blank lines and U+00A0 pass as blanks, and
  // the last line may lack its newline. Leading zeros are allowed in numbers, so 007 in the header
  // agrees with 07 on the line. In the U+00A0 row the escape takes exactly four hex digits, so the
  // 3 after it is the packet count.
  const Case cases[] = {
      {"two resolvers", "DNS-ПРОБА v1 пакетов=5\nрезолвер 1.1.1.1 пакетов 3\nрезолвер 8.8.8.8 пакетов 2\n", 5,
       {{"1.1.1.1", 3}, {"8.8.8.8", 2}}},
      {"same address twice sums",
       "DNS-ПРОБА v1 пакетов=6\nрезолвер 1.1.1.1 пакетов 3\nрезолвер 1.1.1.1 пакетов 3", 6, {{"1.1.1.1", 6}}},
      {"mapped address lands on its IPv4 entry",
       "DNS-ПРОБА v1 пакетов=4\nрезолвер 8.8.8.8 пакетов 1\nрезолвер ::ffff:8.8.8.8 пакетов 3\n", 4,
       {{"8.8.8.8", 4}}},
      {"IPv6 in canonical text", "DNS-ПРОБА v1 пакетов=2\nрезолвер 2001:4860:4860:0:0:0:0:8888 пакетов 2", 2,
       {{"2001:4860:4860::8888", 2}}},
      {"CRLF, tabs, blank lines and Unicode blanks",
       "\r\n  DNS-ПРОБА v1 пакетов=3\r\n\r\n\tрезолвер\t1.0.0.1   пакетов\u00a03\u00a0\r\n\n", 3,
       {{"1.0.0.1", 3}}},
      {"header alone with zero", "DNS-ПРОБА v1 пакетов=0\n", 0, {}},
      {"header after nothing but blanks, leading zeros", "\n\nDNS-ПРОБА v1 пакетов=007\nрезолвер 1.1.1.1 пакетов 07",
       7, {{"1.1.1.1", 7}}},
      {"largest total", "DNS-ПРОБА v1 пакетов=9223372036854775807\nрезолвер 1.1.1.1 пакетов 9223372036854775807",
       INT64_MAX, {{"1.1.1.1", INT64_MAX}}},
  };
  for (const Case& c : cases) {
    Result<DNSProbe> got = ParseDNSProbe(c.out);
    // ASSERT leaves the test on failure, which keeps the dereferences below from touching a result
    // without a value. The streamed text is evaluated only on failure, so error() is not called on
    // a success.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Total, c.total) << c.name;
    EXPECT_EQ(got->Resolvers, c.resolvers) << c.name;
  }
}

// Messages are compared whole, so a row that breaks two rules also fixes which check runs first: a
// second header is refused before its total "x" is read, and the bad address "x" is named before
// the zero count. Zero is refused on a resolver line even where the sum would balance, while a
// zero header is fine.
TEST(ParseDNSProbe, Errors) {
  struct Case {
    const char* name;
    std::string out;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", R"(проба DNS: нет шапки "DNS-ПРОБА v1 пакетов=N")"},
      {"header twice", "DNS-ПРОБА v1 пакетов=0\nDNS-ПРОБА v1 пакетов=0", "проба DNS: шапка дважды"},
      {"header twice wins over a bad second total", "DNS-ПРОБА v1 пакетов=0\nDNS-ПРОБА v1 пакетов=x",
       "проба DNS: шапка дважды"},
      {"header total missing", "DNS-ПРОБА v1 пакетов=", "проба DNS: число пакетов в шапке не разобрано"},
      {"header total negative", "DNS-ПРОБА v1 пакетов=-1", "проба DNS: число пакетов в шапке не разобрано"},
      {"header total signed", "DNS-ПРОБА v1 пакетов=+1", "проба DNS: число пакетов в шапке не разобрано"},
      {"header total with trailing text", "DNS-ПРОБА v1 пакетов=5 всего",
       "проба DNS: число пакетов в шапке не разобрано"},
      {"header total overflows", "DNS-ПРОБА v1 пакетов=9223372036854775808",
       "проба DNS: число пакетов в шапке не разобрано"},
      {"data line before header", "резолвер 1.1.1.1 пакетов 1\nDNS-ПРОБА v1 пакетов=1",
       R"(проба DNS: неожиданная строка "резолвер 1.1.1.1 пакетов 1")"},
      {"header in other case", "dns-проба v1 пакетов=1", R"(проба DNS: неожиданная строка "dns-проба v1 пакетов=1")"},
      {"five fields", "DNS-ПРОБА v1 пакетов=1\n  резолвер 1.1.1.1 пакетов 1 x  ",
       R"(проба DNS: неожиданная строка "резолвер 1.1.1.1 пакетов 1 x")"},
      {"wrong keyword", "DNS-ПРОБА v1 пакетов=1\nresolver 1.1.1.1 пакетов 1",
       R"(проба DNS: неожиданная строка "resolver 1.1.1.1 пакетов 1")"},
      {"control character quoted", "DNS-ПРОБА v1 пакетов=1\nмусор\x01",
       R"(проба DNS: неожиданная строка "мусор\x01")"},
      {"not an address", "DNS-ПРОБА v1 пакетов=1\nрезолвер dns.google пакетов 1",
       R"(проба DNS: "dns.google" не IP-адрес)"},
      {"zone refused", "DNS-ПРОБА v1 пакетов=1\nрезолвер fe80::1%eth0 пакетов 1",
       R"(проба DNS: "fe80::1%eth0" не IP-адрес)"},
      {"leading zero octet", "DNS-ПРОБА v1 пакетов=1\nрезолвер 08.8.8.8 пакетов 1",
       R"(проба DNS: "08.8.8.8" не IP-адрес)"},
      {"bad address reported before bad count", "DNS-ПРОБА v1 пакетов=1\nрезолвер x пакетов 0",
       R"(проба DNS: "x" не IP-адрес)"},
      {"zero count", "DNS-ПРОБА v1 пакетов=0\nрезолвер 1.1.1.1 пакетов 0",
       R"(проба DNS: число пакетов в строке "резолвер 1.1.1.1 пакетов 0")"},
      {"negative count", "DNS-ПРОБА v1 пакетов=0\nрезолвер 1.1.1.1 пакетов -2",
       R"(проба DNS: число пакетов в строке "резолвер 1.1.1.1 пакетов -2")"},
      {"count not a number", "DNS-ПРОБА v1 пакетов=1\nрезолвер 1.1.1.1\tпакетов один",
       "проба DNS: число пакетов в строке \"резолвер 1.1.1.1\\tпакетов один\""},
      {"sum below header", "DNS-ПРОБА v1 пакетов=5\nрезолвер 1.1.1.1 пакетов 3\nрезолвер 8.8.8.8 пакетов 1",
       "проба DNS: сумма строк 4 не равна числу в шапке 5"},
      {"sum above header", "DNS-ПРОБА v1 пакетов=0\nрезолвер 1.1.1.1 пакетов 1",
       "проба DNS: сумма строк 1 не равна числу в шапке 0"},
      {"sum beyond 64 bits is printed exactly",
       "DNS-ПРОБА v1 пакетов=1\nрезолвер 1.1.1.1 пакетов 9223372036854775807\n"
       "резолвер 1.1.1.1 пакетов 9223372036854775807\nрезолвер 1.1.1.1 пакетов 2",
       "проба DNS: сумма строк 18446744073709551616 не равна числу в шапке 1"},
      {"blank lines only", " \n\t\n", R"(проба DNS: нет шапки "DNS-ПРОБА v1 пакетов=N")"},
  };
  for (const Case& c : cases) {
    Result<DNSProbe> got = ParseDNSProbe(c.out);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
}

TEST(DNSLeak, Verdicts) {
  struct Case {
    const char* name;
    int64_t total;
    Table resolvers;
    std::string json;
  };
  const Case cases[] = {
      {"allowed only", 5, {{"1.1.1.1", 3}, {"8.8.8.8", 2}},
       R"j({"id":"dns","title":"DNS идёт только через разрешённые резолверы","level":"ok",)j"
       R"j("detail":"все 5 DNS-пакетов — к разрешённым резолверам"})j"},
      {"strays sorted in byte order with counts", 20,
       {{"1.1.1.1", 3}, {"77.88.8.8", 7}, {"192.168.1.1", 4}, {"2a02:6b8::feed:0ff", 1}, {"10.0.0.1", 5}},
       R"j({"id":"dns","title":"DNS идёт только через разрешённые резолверы","level":"bad",)j"
       R"j("detail":"DNS-запросы уходили мимо разрешённых резолверов: )j"
       R"j(10.0.0.1 (5), 192.168.1.1 (4), 2a02:6b8::feed:0ff (1), 77.88.8.8 (7)"})j"},
      {"items sorted as texts, not as addresses", 3, {{"1.1.1.10", 1}, {"1.1.1.2", 2}},
       R"j({"id":"dns","title":"DNS идёт только через разрешённые резолверы","level":"bad",)j"
       R"j("detail":"DNS-запросы уходили мимо разрешённых резолверов: 1.1.1.10 (1), 1.1.1.2 (2)"})j"},
      {"a stray resolver is bad even when the total says nothing", 0, {{"9.9.9.9", 1}},
       R"j({"id":"dns","title":"DNS идёт только через разрешённые резолверы","level":"bad",)j"
       R"j("detail":"DNS-запросы уходили мимо разрешённых резолверов: 9.9.9.9 (1)"})j"},
      {"no traffic", 0, {},
       R"j({"id":"dns","title":"DNS идёт только через разрешённые резолверы","level":"unchecked",)j"
       R"j("detail":"за время пробы DNS-запросов не было — проверять нечего",)j"
       R"j("gate":"нажмите «Проверить сейчас» и сразу откройте в браузере любой сайт: проверке нужны DNS-запросы"})j"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Encode(DNSLeak(c.total, c.resolvers, kAllowedResolvers)), c.json) << c.name;
  }
}

// Both keys denote the same IPv6 address, yet the one with the extra 0 group counts as a stray.
// DNSLeak does no address parsing, so whoever fills the table must supply canonical texts, as
// ParseDNSProbe does.
TEST(DNSLeak, ComparesAllowedTextsExactly) {
  const std::string_view allowed[] = {"2606:4700:4700::1111"};
  Verdict v = DNSLeak(2, {{"2606:4700:4700::1111", 1}, {"2606:4700:4700:0::1111", 1}}, allowed);
  EXPECT_EQ(v.Level, Level::Bad);
  EXPECT_EQ(v.Detail, "DNS-запросы уходили мимо разрешённых резолверов: 2606:4700:4700:0::1111 (1)");
}

// The probe's own output goes straight into the verdict.
TEST(DNSProbeToVerdict, ProbeOfFiveToAllowedResolversIsOk) {
  Result<DNSProbe> p = ParseDNSProbe("DNS-ПРОБА v1 пакетов=5\nрезолвер 1.1.1.1 пакетов 3\nрезолвер 8.8.8.8 пакетов 2");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  Verdict v = DNSLeak(p->Total, p->Resolvers, kAllowedResolvers);
  EXPECT_EQ(v.Level, Level::Ok);
  EXPECT_EQ(v.Detail, "все 5 DNS-пакетов — к разрешённым резолверам");

  // A zero header without resolver lines parses as a success; the absence of traffic shows up only
  // in the verdict, as Unchecked and not as Ok.
  Result<DNSProbe> empty = ParseDNSProbe("DNS-ПРОБА v1 пакетов=0");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(DNSLeak(empty->Total, empty->Resolvers, kAllowedResolvers).Level, Level::Unchecked);

  Result<DNSProbe> mapped = ParseDNSProbe("DNS-ПРОБА v1 пакетов=2\nрезолвер ::ffff:1.1.1.1 пакетов 2");
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
  EXPECT_EQ(DNSLeak(mapped->Total, mapped->Resolvers, kAllowedResolvers).Level, Level::Ok);
}

}  // namespace
}  // namespace brelt::diag
