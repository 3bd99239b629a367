/*
 * Checks the detection of public addresses that a browser gives away through WebRTC.
 * DecodeWebRTCReport reads the browser's JSON report, a list of candidate lines and a flag for
 * whether STUN was used, and WebRTC judges those lines. Local addresses, relay candidates and the
 * user's own server are no leak; another address that remains is. The address and line parsers are
 * tested on their own as well, since a mistake in either would show up as a false leak or a missed
 * one.
 */
#include "diag/webrtc.h"

#include <gtest/gtest.h>

namespace brelt::diag {
namespace {

// Advice expected with each Unchecked verdict of WebRTC, whatever the reason for it.
constexpr std::string_view kGate =
    "нажмите «Проверить сейчас» ещё раз; если это не поможет, откройте окно брельта в Chrome, Edge или Firefox";

// Builds a line whose address is the fifth blank-separated field, whose keyword "typ" is the
// seventh and whose type is the eighth, counting "candidate:842163049" as the first. The raddr
// tail shows that fields after the type are tolerated.
std::string cand(std::string_view addr, std::string_view type) {
  return "candidate:842163049 1 udp 1677729535 " + std::string(addr) + " 50612 typ " + std::string(type) +
         " raddr 0.0.0.0 rport 0 generation 0";
}

TEST(ParseCandidate, ReadsAddressAndType) {
  struct Case {
    std::string line;
    std::string addr;
    std::string type;
  };
  // One "a=" prefix and outer blanks are stripped, U+00A0 separates fields like a space, and the
  // address is lower-cased: 2001:DB8::1 comes out as 2001:db8::1. Later comparisons with ".local"
  // and with the server's text rely on that lower-casing.
  const Case cases[] = {
      {cand("203.0.113.9", "srflx"), "203.0.113.9", "srflx"},
      {"a=" + cand("192.168.1.20", "host"), "192.168.1.20", "host"},
      {"  \t" + cand("1F0C8A2B-AAAA-4B1C-9D2E-3F4A5B6C7D8E.local", "host") + "\r\n",
       "1f0c8a2b-aaaa-4b1c-9d2e-3f4a5b6c7d8e.local", "host"},
      {"candidate:1 1 UDP 2122260223 2001:DB8::1 54321 typ host", "2001:db8::1", "host"},
      {"candidate:1 1 udp 1 198.51.100.4 3478 typ relay", "198.51.100.4", "relay"},
      {"candidate:1\u00a01 udp 1 198.51.100.4 3478 typ prflx", "198.51.100.4", "prflx"},
  };
  for (const Case& c : cases) {
    Result<Candidate> got = parseCandidate(c.line);
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().message();
    EXPECT_EQ(got->Addr, c.addr) << c.line;
    EXPECT_EQ(got->Type, c.type) << c.line;
  }
}

TEST(ParseCandidate, Refusals) {
  struct Case {
    std::string line;
    // Points at the shared error value, so rows are matched by identity with is(); the two message
    // texts are checked once, after the loop.
    const Error* err;
  };
  // ErrNotCandidate means the line does not start with "candidate:" in lower case after at most
  // one "a=". ErrIncompleteCandidate means the prefix is there but the type cannot be found. In
  // the row with a blank after the colon, "candidate:" becomes a field of its own, so the seventh
  // field is the port 1 where "typ" is needed.
  const Case cases[] = {
      {"", &ErrNotCandidate},
      {"a=", &ErrNotCandidate},
      {"Candidate:1 1 udp 1 1.2.3.4 1 typ host", &ErrNotCandidate},
      {"a=a=" + cand("1.2.3.4", "host"), &ErrNotCandidate},
      {"b=" + cand("1.2.3.4", "host"), &ErrNotCandidate},
      {"candidate:", &ErrIncompleteCandidate},
      {"candidate:1 1 udp 1 1.2.3.4 1 typ", &ErrIncompleteCandidate},
      {"candidate:1 1 udp 1 1.2.3.4 1 type host", &ErrIncompleteCandidate},
      {"candidate: 1 1 udp 1 1.2.3.4 1 typ host", &ErrIncompleteCandidate},  // the blank shifts every field
  };
  for (const Case& c : cases) {
    Result<Candidate> got = parseCandidate(c.line);
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_TRUE(got.error().is(*c.err)) << c.line << ": " << got.error().message();
  }
  EXPECT_EQ(parseCandidate("x").error().message(), "не кандидат");
  EXPECT_EQ(parseCandidate("candidate:1").error().message(), "кандидат неполный");
}

TEST(IsLocalAddr, Table) {
  struct Case {
    const char* addr;
    bool local;
  };
  // Ranges are tested on both sides of their edges: 172.16 to 172.31 is local but 172.15 and
  // 172.32 are not, 100.64 to 100.127 likewise, and febf::1 is in while fec0::1 is out. A mapped
  // address is judged by the IPv4 address inside it. A zone is accepted on fe80::1 if it has a
  // name, and refused on IPv4. The ".local" suffix is matched in lower case only, so callers must
  // lower-case first.
  const Case cases[] = {
      {"abc.local", true},
      {".local", true},
      {"abc.local.", false},
      {"abc.LOCAL", false},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"11.0.0.1", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe00::1", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::2", false},
      {"169.254.1.1", true},
      {"169.255.0.1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fe80::1%eth0", true},
      {"fe80::1%", false},
      {"10.0.0.1%eth0", false},
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"::", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      {"::ffff:192.168.1.1", true},
      {"::ffff:100.64.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:8.8.8.8", false},
      {"::192.168.1.1", false},  // IPv4-compatible, not mapped
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"", false},
      {"localhost", false},
      {"010.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLocalAddr(c.addr), c.local) << c.addr;
}

TEST(WebRTC, Verdicts) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool stun;
    std::string server;
    Level level;
    std::string detail;
  };
  const Case cases[] = {
      {"public relay is skipped, nothing else seen",
       {cand("198.51.100.4", "relay")}, true, "203.0.113.9", Level::Unchecked,
       "браузер не вернул ни одного адреса"},
      {"srflx equal to the server is no leak",
       {cand("203.0.113.9", "srflx"), cand("abc.local", "host")}, true, "203.0.113.9", Level::Ok,
       "адресов от браузера: 2, реального публичного среди них нет"},
      {"server compared by exact text, after lower-casing the candidate",
       {cand("2001:DB8::9", "srflx")}, true, "2001:db8::9", Level::Ok,
       "адресов от браузера: 1, реального публичного среди них нет"},
      {"public srflx leaks, named once, sorted",
       {cand("203.0.113.50", "srflx"), cand("198.51.100.7", "srflx"), cand("203.0.113.50", "srflx"),
        cand("192.168.1.2", "host")},
       true, "203.0.113.9", Level::Bad,
       "браузер раскрыл адрес, который не принадлежит вашему серверу: 198.51.100.7, 203.0.113.50"},
      {"empty server address matches nothing",
       {cand("203.0.113.9", "srflx")}, true, "", Level::Bad,
       "браузер раскрыл адрес, который не принадлежит вашему серверу: 203.0.113.9"},
      {"a leak outranks unreadable lines",
       {"мусор", cand("203.0.113.50", "host")}, false, "", Level::Bad,
       "браузер раскрыл адрес, который не принадлежит вашему серверу: 203.0.113.50"},
      {"unreadable line without leak",
       {cand("abc.local", "host"), "candidate:1 1 udp"}, true, "203.0.113.9", Level::Unchecked,
       "часть адресов от браузера не удалось прочитать"},
      {"nothing reported", {}, true, "203.0.113.9", Level::Unchecked, "браузер не вернул ни одного адреса"},
      {"local only with STUN",
       {cand("abc.local", "host"), cand("10.1.2.3", "host"), cand("100.64.3.4", "srflx")}, true, "",
       Level::Ok, "адресов от браузера: 3, реального публичного среди них нет"},
      {"local only without STUN",
       {cand("abc.local", "host"), cand("10.1.2.3", "host")}, false, "", Level::Unchecked,
       "внешний (STUN) адрес не запрашивался — главный путь утечки не проверен"},
      {"a host name that is not an address leaks",
       {cand("myhost.lan", "host")}, true, "", Level::Bad,
       "браузер раскрыл адрес, который не принадлежит вашему серверу: myhost.lan"},
  };
  for (const Case& c : cases) {
    Verdict v = WebRTC(c.lines, c.stun, c.server);
    EXPECT_EQ(v.ID, "webrtc") << c.name;
    EXPECT_EQ(v.Title, "WebRTC не раскрывает реальный адрес") << c.name;
    EXPECT_EQ(v.Level, c.level) << c.name;
    EXPECT_EQ(v.Detail, c.detail) << c.name;
    EXPECT_EQ(v.Gate, c.level == Level::Unchecked ? kGate : "") << c.name;
  }
}

TEST(DecodeWebRTCReport, AcceptsTheReportObject) {
  struct Case {
    std::string body;
    std::vector<std::string> candidates;
    bool stun;
  };
  // Keys match regardless of letter case. A missing or null field keeps its default, an empty list
  // or false, so {} is a valid report.
  const Case cases[] = {
      {R"({"candidates":["a","b"],"stun":true})", {"a", "b"}, true},
      {R"({"Candidates":["a"],"STUN":true})", {"a"}, true},
      {R"({"stun":true})", {}, true},
      {R"({"candidates":["a"]})", {"a"}, false},
      {R"({})", {}, false},
      {R"( {"candidates":null,"stun":null} )", {}, false},
  };
  for (const Case& c : cases) {
    Result<WebRTCReport> r = DecodeWebRTCReport(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->Candidates, c.candidates) << c.body;
    EXPECT_EQ(r->Stun, c.stun) << c.body;
  }
}

// Builds a valid report with n entries, putting a comma before each but the first: n = 2 gives
// {"stun":true,"candidates":["c","c"]}.
std::string reportWith(size_t n) {
  std::string body = R"({"stun":true,"candidates":[)";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    body += "\"c\"";
  }
  return body + "]}";
}

TEST(DecodeWebRTCReport, Refusals) {
  // Well-formed JSON with a single candidate, 19 bytes of wrapping longer than kMaxReportBytes, so
  // the size limit is the one rule it breaks.
  std::string bigButValid = R"({"candidates":[")" + std::string(kMaxReportBytes, 'x') + R"("]})";
  // Too many entries, an unknown key, wrong value types, a wrong top-level value and cut-off JSON
  // share one error and one message, so a caller cannot tell them apart.
  const std::string bodies[] = {
      reportWith(kMaxCandidates + 1),
      R"({"candidates":[],"stun":false,"foo":1})",
      R"({"candidates":"a"})",
      R"({"candidates":[1]})",
      R"({"stun":"true"})",
      R"([])",
      R"(null)",
      R"({"candidates":[])",
      "",
      bigButValid,
  };
  for (const std::string& b : bodies) {
    Result<WebRTCReport> r = DecodeWebRTCReport(b);
    // The cut to 80 bytes keeps a failure readable, since one body is larger than the size limit.
    ASSERT_FALSE(r.has_value()) << b.substr(0, 80);
    EXPECT_TRUE(r.error().is(ErrBadReport)) << b.substr(0, 80);
    EXPECT_EQ(r.error().message(), "ждали {candidates:[...], stun:bool}");
  }
  // The limit is inclusive: kMaxCandidates entries pass and one more is refused above. The literal
  // 64 makes a change of the constant show up here.
  Result<WebRTCReport> full = DecodeWebRTCReport(reportWith(kMaxCandidates));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->Candidates.size(), 64u);
}

}  // namespace
}  // namespace brelt::diag
