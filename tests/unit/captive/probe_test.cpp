/*
 * Checks the path from a captive-portal probe's text to a decision about the network. ParseProbe
 * reads a line-based report into a status code, a redirect, a gateway and portal addresses, or
 * fails with a message about the offending line. Detect then needs just the code and the redirect,
 * and names the portal by the host that hostOf takes from the redirect. The refusals and the
 * detection rules are tables run as parameterized tests, one named test per row.
 */
#include "captive/probe.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/support.h"

namespace brelt::captive {
namespace {

using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::IsOk;

constexpr std::string_view kPortalProbe =
    "CAPTIVE-ПРОБА v1 код=302\n"
    "редирект http://login.hotel.example:8080/start?x=1\n"
    "шлюз 192.168.1.1\n"
    "портал-ip 203.0.113.7\n"
    "портал-ip 2001:db8::7\n";

TEST(ParseProbeTest, ReadsEveryItemAsWritten) {
  Result<Probe> p = ParseProbe(kPortalProbe);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->Code, 302);
  EXPECT_EQ(p->Redirect, "http://login.hotel.example:8080/start?x=1");
  EXPECT_EQ(p->Gateway, "192.168.1.1");
  EXPECT_EQ(p->PortalIPs, (std::vector<std::string>{"203.0.113.7", "2001:db8::7"}));
}

// The parser is loose about space: blank lines may precede the header, a run of spaces may follow
// the version, the key or "код=", and CRLF endings and a last line without a newline are accepted.
// It is strict about content: repeats, the zone and the mapped form come through untouched, since
// turning them into prefixes is BuildGap's work. A missing redirect reads as an empty string.
TEST(ParseProbeTest, TrimsLinesSkipsBlanksKeepsRepeatsAndZones) {
  Result<Probe> p = ParseProbe(
      "\r\n  CAPTIVE-ПРОБА v1   код=  511 \r\n\n\t\n"
      "шлюз   fe80::1%wlan0  \r\n"
      "портал-ip 10.0.0.5\n"
      "портал-ip 10.0.0.5\n"
      "портал-ip ::ffff:10.0.0.6");
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->Code, 511);
  EXPECT_EQ(p->Redirect, "");
  EXPECT_EQ(p->Gateway, "fe80::1%wlan0");
  EXPECT_EQ(p->PortalIPs, (std::vector<std::string>{"10.0.0.5", "10.0.0.5", "::ffff:10.0.0.6"}));
}

TEST(ParseProbeTest, CodeBounds) {
  for (std::string_view code : {"0", "599", "007"}) {
    EXPECT_THAT(ParseProbe(fmt::format("CAPTIVE-ПРОБА v1 код={}", code)), IsOk()) << code;
  }
}

// The name becomes part of the test's name, so it must be unique within the table and hold only
// letters, digits and underscores.
struct Refusal {
  std::string name;
  std::string text;
  std::string message;
};

class ParseProbeRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(ParseProbeRefusalTest, FailsWithItsMessage) {
  EXPECT_THAT(ParseProbe(GetParam().text), FailsWithMessage(GetParam().message));
}

// Header rows separate a missing "код=" from a value that cannot be read. The twenty-digit code is
// larger than 64 bits can hold and must be refused, not wrapped into range. A well-formed gateway
// line ahead of the header still fails, even though a valid header follows. Quoted lines are
// escaped, so a tab appears as \t and control bytes do not reach the message raw. A key without a
// value counts as an unexpected line, not as an empty gateway.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseProbeRefusalTest,
    ::testing::Values(
        Refusal{"SecondHeader", "CAPTIVE-ПРОБА v1 код=302\nCAPTIVE-ПРОБА v1 код=204",
                "проба captive: шапка дважды"},
        Refusal{"HeaderWithoutCode", "CAPTIVE-ПРОБА v1 статус=302", "проба captive: в шапке нет код=N"},
        Refusal{"HeaderAlone", "CAPTIVE-ПРОБА v1", "проба captive: в шапке нет код=N"},
        Refusal{"Code600", "CAPTIVE-ПРОБА v1 код=600", "проба captive: код в шапке не разобран"},
        Refusal{"NegativeCode", "CAPTIVE-ПРОБА v1 код=-1", "проба captive: код в шапке не разобран"},
        Refusal{"SignedCode", "CAPTIVE-ПРОБА v1 код=+204", "проба captive: код в шапке не разобран"},
        Refusal{"EmptyCode", "CAPTIVE-ПРОБА v1 код=", "проба captive: код в шапке не разобран"},
        Refusal{"HugeCode", "CAPTIVE-ПРОБА v1 код=99999999999999999999", "проба captive: код в шапке не разобран"},
        Refusal{"CodeWithTail", "CAPTIVE-ПРОБА v1 код=204 ok", "проба captive: код в шапке не разобран"},
        Refusal{"LineBeforeHeader", "шлюз 10.0.0.1\nCAPTIVE-ПРОБА v1 код=302",
                "проба captive: строка до шапки \"шлюз 10.0.0.1\""},
        Refusal{"QuotesControlBytes", "x\ty\"\nCAPTIVE-ПРОБА v1 код=302", "проба captive: строка до шапки \"x\\ty\\\"\""},
        Refusal{"SecondRedirect", "CAPTIVE-ПРОБА v1 код=302\nредирект http://a/\nредирект http://b/",
                "проба captive: редирект дважды"},
        Refusal{"SecondGateway", "CAPTIVE-ПРОБА v1 код=302\nшлюз 10.0.0.1\nшлюз 10.0.0.2",
                "проба captive: шлюз дважды"},
        Refusal{"GatewayNotIP", "CAPTIVE-ПРОБА v1 код=302\nшлюз router.local",
                "проба captive: шлюз \"router.local\" не IP"},
        Refusal{"GatewayLeadingZero", "CAPTIVE-ПРОБА v1 код=302\nшлюз 010.0.0.1",
                "проба captive: шлюз \"010.0.0.1\" не IP"},
        Refusal{"GatewayIPv4Zone", "CAPTIVE-ПРОБА v1 код=302\nшлюз 10.0.0.1%eth0",
                "проба captive: шлюз \"10.0.0.1%eth0\" не IP"},
        Refusal{"GatewayEmptyZone", "CAPTIVE-ПРОБА v1 код=302\nшлюз fe80::1%",
                "проба captive: шлюз \"fe80::1%\" не IP"},
        Refusal{"PortalNotIP", "CAPTIVE-ПРОБА v1 код=302\nпортал-ip 10.0.0.0/24",
                "проба captive: портал-ip \"10.0.0.0/24\" не IP"},
        Refusal{"UnexpectedLine", "CAPTIVE-ПРОБА v1 код=302\ndns 8.8.8.8",
                "проба captive: неожиданная строка \"dns 8.8.8.8\""},
        Refusal{"KeyWithoutValue", "CAPTIVE-ПРОБА v1 код=302\nшлюз", "проба captive: неожиданная строка \"шлюз\""},
        Refusal{"Empty", "", "проба captive: нет шапки \"CAPTIVE-ПРОБА v1 код=N\""},
        Refusal{"OnlyBlanks", " \n\r\n\t", "проба captive: нет шапки \"CAPTIVE-ПРОБА v1 код=N\""}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The reason and portal are compared along with the decision, because two different rules both
// lead to Captive and only the reason tells them apart.
struct DetectCase {
  std::string name;
  int code;
  std::string redirect;
  Decision decision;
  std::string reason;
  std::string portal;
};

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

// The rows fix four rules: 204 without a redirect is open; 511 is captive with or without a
// redirect; 300 to 399 with a redirect is captive; the rest is unknown, with the code put into the
// reason.
TEST_P(DetectTest, FirstRuleThatAppliesDecides) {
  const DetectCase& c = GetParam();
  Detection d = Detect(c.code, c.redirect);
  EXPECT_EQ(d.Decision, c.decision);
  EXPECT_EQ(d.Reason, c.reason);
  EXPECT_EQ(d.Portal, c.portal);
}

const std::string kOpenReason = "проба вернула 204 без редиректа — сеть без портала";
const std::string kRedirectReason = "проба перенаправлена на страницу входа";
const std::string k511Reason = "HTTP 511 — требуется вход в сеть";

// 300 and 399 are the ends of the redirect range and 400 is the first code past it. A redirect
// that contradicts its code, as with 204, gives Unknown and an empty portal, so its host is not
// passed on. For 511 the portal is filled when a redirect came along and empty otherwise.
INSTANTIATE_TEST_SUITE_P(
    Rules, DetectTest,
    ::testing::Values(
        DetectCase{"Open204", 204, "", Decision::Open, kOpenReason, ""},
        DetectCase{"Redirect302WithPort", 302, "http://login.hotel.example:8080/start", Decision::Captive,
                   kRedirectReason, "login.hotel.example"},
        DetectCase{"Redirect399", 399, "https://p.example/", Decision::Captive, kRedirectReason, "p.example"},
        DetectCase{"Redirect300", 300, "/login", Decision::Captive, kRedirectReason, "/login"},
        DetectCase{"Status511WithoutRedirect", 511, "", Decision::Captive, k511Reason, ""},
        DetectCase{"Status511WithRedirect", 511, "http://[2001:db8::1]:8443/x", Decision::Captive, k511Reason,
                   "2001:db8::1"},
        DetectCase{"Status204WithRedirect", 204, "http://p.example/", Decision::Unknown,
                   "сеть ответила непонятно (код 204), поэтому щель не открываем — нажмите «Проверить сеть» ещё "
                   "раз через минуту", ""},
        DetectCase{"Status200", 200, "", Decision::Unknown,
                   "сеть ответила непонятно (код 200), поэтому щель не открываем — нажмите «Проверить сеть» ещё "
                   "раз через минуту", ""},
        DetectCase{"Status302WithoutRedirect", 302, "", Decision::Unknown,
                   "сеть ответила непонятно (код 302), поэтому щель не открываем — нажмите «Проверить сеть» ещё "
                   "раз через минуту", ""},
        DetectCase{"Status400WithRedirect", 400, "http://p.example/", Decision::Unknown,
                   "сеть ответила непонятно (код 400), поэтому щель не открываем — нажмите «Проверить сеть» ещё "
                   "раз через минуту", ""},
        DetectCase{"Status0", 0, "", Decision::Unknown,
                   "сеть ответила непонятно (код 0), поэтому щель не открываем — нажмите «Проверить сеть» ещё "
                   "раз через минуту", ""}),
    [](const ::testing::TestParamInfo<DetectCase>& info) { return info.param.name; });

TEST(DecisionNameTest, Texts) {
  EXPECT_EQ(DecisionName(Decision::Open), "open");
  EXPECT_EQ(DecisionName(Decision::Captive), "captive");
  EXPECT_EQ(DecisionName(Decision::Unknown), "unknown");
}

TEST(HostOfTest, NameWithoutPortOrBracketsElseUnchanged) {
  struct Case {
    std::string redirect, host;
  } cases[] = {
      {"", ""},
      {"http://login.hotel.example:8080/start?x=1", "login.hotel.example"},
      {"https://user@portal.example/", "portal.example"},
      {"http://[2001:db8::1]:8080/login", "2001:db8::1"},
      {"http://[::ffff:10.0.0.1]/", "::ffff:10.0.0.1"},
      {"http://10.1.2.3:80/", "10.1.2.3"},
      {"//portal.example/x", "portal.example"},
      {"/login?next=/", "/login?next=/"},
      {"portal.example/login", "portal.example/login"},
      {"не адрес вовсе", "не адрес вовсе"},
      {"http:///path", "http:///path"},
      // A scheme and then a byte no URL holds: refused before Boost.URL,
      // whose parser asserts on it.
      {"http: x", "http: x"},
      {"http:\x8c", "http:\x8c"},
      {"a:\x80/", "a:\x80/"},
      {"htOtq:`", "htOtq:`"},
      {"a:\"", "a:\""},
      {"a:{x}", "a:{x}"},
      {"a:[", "a:["},
      {"a:]", "a:]"},
      {"1http://portal.example/", "1http://portal.example/"},
      {"HTTP+x.y-z://Portal.example/", "Portal.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(hostOf(c.redirect), c.host) << c.redirect;
}

}  // namespace
}  // namespace brelt::captive
