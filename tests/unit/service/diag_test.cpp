// The diagnostics routes over HTTP: the report's verdicts, gates, counts and
// overall level; the WebRTC report intake and its ten-minute window; the
// self-test verdict and its one run at a time shared with the self-test
// route; latency against a closed loopback port; the report from kept
// readings with their age. A case that changes the desktop's answers asks
// for a fresh report (FreshReport), since the service keeps its readings.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <atomic>
#include <string>
#include <regex>
#include <vector>

#include "oslayer/os.h"
#include "service_fixture.h"

namespace brelt::service {

namespace testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The gate text expected where a probe ends in oslayer::ErrNotImplemented, also when that error
// comes wrapped. It is compared whole, so a reworded text in the service has to be changed here
// too.
constexpr std::string_view kNotImplemented =
    "эта проверка на вашем компьютере пока не работает: этой версии брельта она недоступна; на защиту это не "
    "влияет — проверка появится после обновления брельта";
// The gate of the webrtc verdict while no browser report counts: none was posted yet, or the
// stored one has aged out. A report that arrived empty gets a different gate, see
// EmptyReportAndMissingKeysAreAccepted.
constexpr std::string_view kNoBrowserYet =
    "браузер окна ещё не прислал свои адреса: нажмите «Проверить сейчас»; если это не поможет, откройте окно "
    "брельта в Chrome, Edge или Firefox";
// One body serves for each kind of refusal; the newline belongs to it, since the body is compared
// whole.
constexpr std::string_view kBadReport = R"({"error":"ждали {candidates:[...], stun:bool}"})"
                                        "\n";

// A green self-test run as selftest.sh prints it.
const std::string kGreenSelfTest =
    "Самопроверка drumla, режим: online (2024-05-01 12:00:03)\n[1] Защита\n✅ pf работает\n"
    "ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (1 проверок)\n";

// A desktop whose probes answer what the test sets while no reading runs
// (before the service starts, or before a fresh report).
class DiagOS : public FakeOS {
 public:
  // The three probes start as not implemented, so a test sets just the ones it needs and the rest
  // come out as unchecked verdicts. The self-test alone starts with a green run.
  Result<std::string> clientConf = Fail(oslayer::ErrNotImplemented);
  Result<std::string> externalIP = Fail(oslayer::ErrNotImplemented);
  Result<std::string> dnsProbe = Fail(oslayer::ErrNotImplemented);
  Result<oslayer::SelfTestRun> selfTest = oslayer::SelfTestRun{kGreenSelfTest, 0};
  // Two separate gates let a test hold one call in the seam while the other passes.
  HeldCall gate;      // the self-test
  HeldCall dnsGate;   // the DNS probe
  // Raised on the service's side and read by the test, hence atomic.
  std::atomic<int> dnsCalls{0};

  Result<std::string> ClientConf(const Context&) override { return clientConf; }
  Result<std::string> ExternalIP(const Context&) override { return externalIP; }
  Result<std::string> DNSProbe(const Context& ctx) override {
    // Counted before the gate, so a probe that is still held already shows in dnsCalls.
    ++dnsCalls;
    dnsGate.enter(ctx);
    return dnsProbe;
  }
  Result<oslayer::SelfTestRun> SelfTest(const Context& ctx) override {
    gate.enter(ctx);
    // Read after the gate, so a held run answers with what selfTest contains when it is released.
    return selfTest;
  }
};

// A connection that exists only to make a connect succeed. RemoteAddr is the same whatever address
// was dialed, so tests look at DialLog for the target.
class OpenConn : public http::Conn {
 public:
  std::string RemoteAddr() const override { return "192.0.2.1:443"; }
  void Close() override {}
};

// Counts the connects the service asks for; they all succeed at once, so no
// packet leaves the machine.
struct DialLog {
  // Guards the list against connects made at the same time. The tests read and clear it without
  // the lock, which relies on the report having come back after its connects were done.
  std::mutex mu;
  std::vector<std::string> addresses;

  // The returned function captures this, so the log has to outlive each call the service makes
  // through it.
  DialFunc func() {
    return [this](const Context&, std::string_view network, std::string_view address)
               -> Result<std::unique_ptr<http::Conn>> {
      std::lock_guard lock(mu);
      addresses.push_back(std::string(network) + " " + std::string(address));
      return std::make_unique<OpenConn>();
    };
  }
};

class DiagTest : public ServiceFixture {
 protected:
  // A test that stops at a failed ASSERT can leave a call held in the seam. Both gates are opened
  // before the base class tears down, so that nothing there waits for a held call.
  void TearDown() override {
    os_->gate.release();
    os_->dnsGate.release();
    ServiceFixture::TearDown();
  }

  // Starts the service on the test's seam, connect log and clock. Answers set on os_ before this
  // call are seen by the first readings. Tests that need another seam or the real dialer build
  // their Config themselves.
  void StartDiag() {
    Config cfg = BaseConfig();
    cfg.Privileged = os_;
    cfg.Dial = dials_.func();
    // now_ holds raw steady_clock ticks, turned back into a time point at each call. Time
    // therefore moves only through Advance, which makes ages exact: Advance(40s) gives age_seconds
    // 40.
    cfg.Clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now_.load())); };
    Start(std::move(cfg));
  }

  // Moves the service's clock `by` into the future, which ages the stored report.
  void Advance(std::chrono::seconds by) {
    // Converted to the clock's own ticks first, because now_ is a bare number without a unit. The
    // addition is a single atomic step, so the service can read the clock meanwhile.
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  }

  // Starts at one hour instead of zero, so a reading's time differs from a default time_point,
  // which is the clock's epoch.
  std::atomic<std::chrono::steady_clock::rep> now_{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(1)).count()};

  // Makes a client for each call, so a second request can go out while another thread's request is
  // still held. A failed exchange comes back as an error in the Result; an HTTP refusal is a
  // normal response with its status.
  Result<http::ClientResponse> Send(const std::string& method, const std::string& target, std::string body = "") {
    http::Client c(60s);
    http::ClientRequest req;
    req.method = method;
    req.host = srv_->Addr();
    req.target = target;
    req.headers = Bearer();
    req.body = std::move(body);
    return c.Do(Context::Background(), req);
  }

  // The report's JSON after checking the route answered 200.
  bj::object Report(const std::string& target = "/api/v1/diag") {
    Result<http::ClientResponse> r = Send("GET", target);
    if (!r.has_value()) {
      // ASSERT macros return nothing and so cannot be used in a function with a result. The
      // failure is recorded by hand, and the empty object makes the caller's next at() throw,
      // which ends the test.
      ADD_FAILURE() << r.error().message();
      return {};
    }
    // A wrong status does not stop here; the body is printed with it and then parsed, which throws
    // if it is not JSON.
    EXPECT_EQ(r->status, 200) << r->body;
    return bj::parse(r->body).as_object();
  }

  // The report from readings made after the desktop's answers last changed:
  // the kept ones are let age past 30 seconds and "?fresh=1" waits for new.
  bj::object FreshReport(const std::string& query = "") {
    Advance(31s);
    // An extra query is joined behind the first key: "selftest=1" gives
    // "/api/v1/diag?fresh=1&selftest=1".
    return Report("/api/v1/diag?fresh=1" + (query.empty() ? "" : "&" + query));
  }

  // Returns a copy, not a reference, because callers pass temporary reports, as in
  // Verdict(FreshReport(), "ip"). A missing id fails the test and gives an empty object.
  static bj::object Verdict(const bj::object& report, std::string_view id) {
    for (const bj::value& v : report.at("verdicts").as_array()) {
      if (v.at("id").as_string() == id) return v.as_object();
    }
    ADD_FAILURE() << "нет вердикта " << id;
    return {};
  }

  // Keeps the report's order, so a comparison with a list checks the order of the verdicts as well
  // as their presence.
  static std::vector<std::string> IDs(const bj::object& report) {
    std::vector<std::string> ids;
    for (const bj::value& v : report.at("verdicts").as_array()) ids.emplace_back(v.at("id").as_string());
    return ids;
  }

  // A verdict without the gate key gives an empty string; this is how the tables below write "no
  // gate".
  static std::string Gate(const bj::object& verdict) {
    const bj::value* g = verdict.if_contains("gate");
    return g ? std::string(g->as_string()) : std::string();
  }

  // Shared with the service through cfg.Privileged, so a test can change the answers after the
  // start.
  std::shared_ptr<DiagOS> os_ = std::make_shared<DiagOS>();
  DialLog dials_;
};

// Builds n host candidates with one address and rising ports: n = 64 gives ports 50000 to 50063.
// With n = 0 the list is empty and the JSON still valid.
std::string candidatesBody(int n, std::string_view addr, bool stun) {
  std::string body = R"({"candidates":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) body += ",";
    body += R"("candidate:)" + std::to_string(i) + " 1 udp 2122260223 " + std::string(addr) + " " +
            std::to_string(50000 + i) + R"( typ host")";
  }
  body += std::string(R"(],"stun":)") + (stun ? "true" : "false") + "}";
  return body;
}

// One server-reflexive candidate: addr is the public address as seen from outside, while raddr
// names a private one. The verdict has to turn on addr.
std::string srflxBody(std::string_view addr) {
  return R"({"candidates":["candidate:1 1 udp 1686052607 )" + std::string(addr) +
         R"( 61000 typ srflx raddr 10.0.0.5 rport 50000"],"stun":true})";
}

// A platform whose seam has none of the probes.
TEST_F(DiagTest, SeamWithoutProbesGivesFiveUncheckedVerdicts) {
  Config cfg = BaseConfig();
  // os_ is not used here: NotImpl itself stands in the service, so the report is checked against
  // the plain seam and not against DiagOS.
  cfg.Privileged = std::make_shared<oslayer::NotImpl>("darwin");
  cfg.Dial = dials_.func();
  Start(std::move(cfg));

  Result<http::ClientResponse> r = Send("GET", "/api/v1/diag");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json; charset=utf-8");
  const std::string notHere(kNotImplemented);
  // The whole body is compared, which pins the order of keys and verdicts too. Only observed_at
  // differs between runs, so its value is replaced by a bare T. The pattern takes digits, T, Z,
  // colon, dot and minus; a time with a plus offset would stay and fail the comparison.
  EXPECT_EQ(std::regex_replace(r->body, std::regex(R"("observed_at":"[0-9T:.Z-]+")"), R"("observed_at":T)"),
            R"j({"overall":"unchecked","note":"Мы видим это по логам, чинить ничего не надо.","verdicts":[)j"
            R"j({"id":"ip","title":"Внешний адрес — ваш сервер","level":"unchecked",)j"
            R"j("detail":"внешний адрес получить не удалось","gate":")j" + notHere + R"j("},)j"
            R"j({"id":"dns","title":"DNS идёт только через разрешённые резолверы","level":"unchecked",)j"
            R"j("detail":"не проверено","gate":")j" + notHere + R"j("},)j"
            R"j({"id":"webrtc","title":"WebRTC не раскрывает реальный адрес","level":"unchecked",)j"
            R"j("detail":"не проверено","gate":")j" + std::string(kNoBrowserYet) + R"j("},)j"
            R"j({"id":"latency","title":"Задержка до вашего сервера","level":"unchecked","detail":"не проверено",)j"
            R"j("gate":")j" + notHere + R"j("},)j"
            R"j({"id":"speed","title":"Скорость соединения","level":"unchecked",)j"
            R"j("detail":"пропускную способность брельт не измеряет, показана только задержка",)j"
            R"j("gate":"замер скорости появится в следующих версиях брельта; задержка до сервера — в строке выше"}],)j"
            R"j("counts":{"unchecked":5},"observed_at":T,"age_seconds":0})j"
            "\n");
  // Without vpn.conf there is no address to measure, so latency must not attempt a connect at all.
  EXPECT_TRUE(dials_.addresses.empty());
}

// One service runs through the whole table; each row replaces the two answers and asks for new
// readings.
TEST_F(DiagTest, IPVerdictComparesExternalAddressWithServer) {
  struct Case {
    const char* name;
    Result<std::string> conf;
    Result<std::string> external;
    std::string level;
    std::string detail;
    std::string gate;
  };
  // Any error other than ErrNotImplemented will do: it has to lead to the general gate and its own
  // text must not reach the report.
  const Error otherFailure("powershell: код выхода 1");
  // Addresses are compared as addresses, not as text: 2001:DB8::7 and 2001:db8:0::7 are equal and
  // shown as 2001:db8::7. The rows with a bad vpn.conf need a usable external address, since with
  // both missing the verdict speaks of the external one, as the test without probes shows.
  const std::vector<Case> cases = {
      {"same address", "SERVER_IP=198.51.100.7\n", "198.51.100.7\n", "ok",
       "сайты видят адрес вашего сервера 198.51.100.7", ""},
      {"same IPv6 address in other spelling", "SERVER_IP=2001:DB8::7\n", "2001:db8:0::7", "ok",
       "сайты видят адрес вашего сервера 2001:db8::7", ""},
      {"other address", "SERVER_IP=198.51.100.7\n", "203.0.113.9", "bad",
       "сайты видят 203.0.113.9, а это не адрес вашего сервера 198.51.100.7", ""},
      {"vpn.conf unreadable", Fail(otherFailure), "203.0.113.9", "unchecked",
       "адрес вашего сервера неизвестен (vpn.conf)", "не удалось получить от системы"},
      {"vpn.conf malformed", "ENTRY_PORT=443\n", "203.0.113.9", "unchecked",
       "адрес вашего сервера неизвестен (vpn.conf)", "vpn.conf неожиданного формата"},
      {"vpn.conf not implemented, wrapped", Fail(Error::wrap("ОС", oslayer::ErrNotImplemented)), "203.0.113.9",
       "unchecked", "адрес вашего сервера неизвестен (vpn.conf)", std::string(kNotImplemented)},
      {"external address unparsed", "SERVER_IP=198.51.100.7\n", "<html>", "unchecked",
       "внешний адрес получить не удалось", "ответ сервиса адреса не разобран"},
      {"external address lookup failed", "SERVER_IP=198.51.100.7\n", Fail(otherFailure), "unchecked",
       "внешний адрес получить не удалось", "не удалось получить от системы"},
  };
  StartDiag();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These fields have no lock. The loop relies on the previous FreshReport having waited for its
    // readings; changed while a probe reads them, they would be a data race.
    os_->clientConf = c.conf;
    os_->externalIP = c.external;
    bj::object ip = Verdict(FreshReport(), "ip");
    EXPECT_EQ(ip.at("title").as_string(), "Внешний адрес — ваш сервер");
    EXPECT_EQ(ip.at("level").as_string(), c.level);
    EXPECT_EQ(ip.at("detail").as_string(), c.detail);
    EXPECT_EQ(Gate(ip), c.gate);
  }
}

TEST_F(DiagTest, LatencyDialsTheServerFiveTimesWhenVpnConfIsKnown) {
  struct Case {
    std::string conf;
    std::string dialed;
  };
  // Without ENTRY_PORT the port is 443. An IPv6 address gets brackets, so that the port can be
  // told from the address: [2001:db8::7]:8443.
  const std::vector<Case> cases = {
      {"SERVER_IP=198.51.100.7\n", "tcp 198.51.100.7:443"},
      {"SERVER_IP=2001:db8::7\nENTRY_PORT=8443\n", "tcp [2001:db8::7]:8443"},
  };
  StartDiag();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    os_->clientConf = c.conf;
    // Emptied before each fresh report, so the five connects counted below belong to this row
    // alone.
    dials_.addresses.clear();
    bj::object latency = Verdict(FreshReport(), "latency");
    EXPECT_EQ(latency.at("level").as_string(), "ok");
    // Only the tail is compared; the text before it is left open, since a measured time would
    // differ from run to run.
    EXPECT_TRUE(std::string(latency.at("detail").as_string()).ends_with("ответов 5 из 5"))
        << latency.at("detail").as_string();
    // Checks the count and the target together: five entries, each the same address and port.
    EXPECT_EQ(dials_.addresses, std::vector<std::string>(5, c.dialed));
  }

  // The readings before this had an address. Once vpn.conf cannot be read, that older address must
  // not be dialed again, and the gate gives the reason for vpn.conf.
  os_->clientConf = Fail(Error("нет файла"));
  dials_.addresses.clear();
  bj::object latency = Verdict(FreshReport(), "latency");
  EXPECT_EQ(latency.at("level").as_string(), "unchecked");
  EXPECT_EQ(latency.at("detail").as_string(), "не проверено");
  EXPECT_EQ(Gate(latency), "не удалось получить от системы");
  EXPECT_TRUE(dials_.addresses.empty());
}

TEST_F(DiagTest, CleanSetUpWithoutBrowserReportStaysUnchecked) {
  os_->clientConf = "SERVER_IP=198.51.100.7\n";
  os_->externalIP = "198.51.100.7";
  // The totals agree, 3 + 2 = 5, and the 5 is what the ok detail names.
  os_->dnsProbe = "DNS-ПРОБА v1 пакетов=5\nрезолвер 1.1.1.1 пакетов 3\nрезолвер 8.8.8.8 пакетов 2\n";
  StartDiag();

  // A plain report is enough, because the answers were set before the start and no older readings
  // exist.
  bj::object report = Report();
  EXPECT_EQ(IDs(report), (std::vector<std::string>{"ip", "dns", "webrtc", "latency", "speed"}));
  EXPECT_EQ(Verdict(report, "ip").at("level").as_string(), "ok");
  EXPECT_EQ(Verdict(report, "dns").at("level").as_string(), "ok");
  EXPECT_EQ(Verdict(report, "dns").at("detail").as_string(), "все 5 DNS-пакетов — к разрешённым резолверам");
  EXPECT_EQ(Gate(Verdict(report, "webrtc")), kNoBrowserYet);
  EXPECT_EQ(Verdict(report, "latency").at("level").as_string(), "ok");
  // An unchecked verdict outweighs the ok ones: with webrtc and speed open, the overall level
  // stays unchecked although nothing is bad.
  EXPECT_EQ(report.at("overall").as_string(), "unchecked");
  // Three ok are ip, dns and latency; two unchecked are webrtc and speed. A level with no verdicts
  // is left out, so there is no "bad":0.
  EXPECT_EQ(bj::serialize(report.at("counts")), R"({"ok":3,"unchecked":2})");
}

TEST_F(DiagTest, ReportAnswersFromKeptReadingsAtOnceAndFreshWaitsForNewOnes) {
  os_->clientConf = "SERVER_IP=198.51.100.7\n";
  os_->externalIP = "198.51.100.7";
  os_->dnsProbe = "DNS-ПРОБА v1 пакетов=2\nрезолвер 1.1.1.1 пакетов 2\n";
  StartDiag();

  // With nothing kept yet, the first report has to wait for its readings, which is why its age is
  // 0 and one probe has been made.
  bj::object first = Report();
  EXPECT_EQ(first.at("age_seconds").as_int64(), 0);
  EXPECT_TRUE(first.at("observed_at").is_string());
  EXPECT_EQ(os_->dnsCalls.load(), 1);

  // The next probe is held in the seam: the report still comes at once, from
  // the kept readings, and says how old they are.
  Advance(40s);
  // Armed before the request, because the stale report itself sets off the next probe; armed
  // later, the probe could already have passed.
  os_->dnsGate.arm();
  bj::object stale = Report();
  EXPECT_EQ(stale.at("age_seconds").as_int64(), 40);
  EXPECT_EQ(Verdict(stale, "dns").at("level").as_string(), "ok");
  // Shows that the stale report did start a new probe, although it answered without waiting for
  // it.
  ASSERT_TRUE(os_->dnsGate.waitStarted());

  // Runs on its own thread, since this request may wait for the held probe and the release comes
  // from this thread.
  auto fresh = std::async(std::launch::async, [this] { return Report("/api/v1/diag?fresh=1"); });
  os_->dnsGate.release();
  bj::object now = fresh.get();
  EXPECT_EQ(now.at("age_seconds").as_int64(), 0);
  EXPECT_EQ(Verdict(now, "dns").at("level").as_string(), "ok");
  // One probe for the first report and one for the held reading. The fresh request adds none,
  // whether it joins the running probe or finds it just finished, because the clock stands still
  // meanwhile.
  EXPECT_EQ(os_->dnsCalls.load(), 2) << "the fresh report waited for the running probe";
}

TEST_F(DiagTest, DNSVerdictAndOverallLevel) {
  struct Case {
    const char* name;
    Result<std::string> probe;
    std::string level;
    std::string detail;
    std::string gate;
    std::string overall;
    std::string counts;
  };
  const std::vector<Case> cases = {
      {"one packet past the allowed resolvers",
       "DNS-ПРОБА v1 пакетов=4\nрезолвер 1.1.1.1 пакетов 3\nрезолвер 9.9.9.9 пакетов 1\n", "bad",
       "DNS-запросы уходили мимо разрешённых резолверов: 9.9.9.9 (1)", "", "bad",
       R"({"bad":1,"ok":2,"unchecked":2})"},
      {"probe failed", Fail(Error("powershell: код выхода 1")), "unchecked", "не проверено",
       "не удалось получить от системы", "unchecked",
       R"({"ok":2,"unchecked":3})"},
      {"probe output unparsed", "резолвер 1.1.1.1 пакетов 3\n", "unchecked", "не проверено",
       "проба DNS вернула неожиданный формат", "unchecked", R"({"ok":2,"unchecked":3})"},
  };
  os_->clientConf = "SERVER_IP=198.51.100.7\n";
  os_->externalIP = "198.51.100.7";
  StartDiag();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_->dnsProbe = c.probe;
    bj::object report = FreshReport();
    bj::object dns = Verdict(report, "dns");
    EXPECT_EQ(dns.at("title").as_string(), "DNS идёт только через разрешённые резолверы");
    EXPECT_EQ(dns.at("level").as_string(), c.level);
    EXPECT_EQ(dns.at("detail").as_string(), c.detail);
    EXPECT_EQ(Gate(dns), c.gate);
    EXPECT_EQ(report.at("overall").as_string(), c.overall);
    EXPECT_EQ(bj::serialize(report.at("counts")), c.counts);
  }
}

TEST_F(DiagTest, WebRTCReportIsJudgedAgainstTheServerAndRefusalsKeepTheStoredOne) {
  os_->clientConf = "SERVER_IP=198.51.100.7\n";
  StartDiag();

  // 64 candidates are the most that is accepted; the first refusal below sends 65. Private
  // addresses count in the detail's number but not as a leak.
  Result<http::ClientResponse> ok = Send("POST", "/api/v1/diag/webrtc", candidatesBody(64, "10.0.0.5", true));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body,
            R"({"id":"webrtc","title":"WebRTC не раскрывает реальный адрес","level":"ok",)"
            R"("detail":"адресов от браузера: 64, реального публичного среди них нет"})"
            "\n");

  // The server's own address is no leak; another public one is.
  Result<http::ClientResponse> own = Send("POST", "/api/v1/diag/webrtc", srflxBody("198.51.100.7"));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(bj::parse(own->body).at("level").as_string(), "ok");
  // Posted last on purpose: it replaces the two ok reports, so the stored verdict is bad when the
  // refusals start and a lost or overwritten report would show.
  Result<http::ClientResponse> leak = Send("POST", "/api/v1/diag/webrtc", srflxBody("203.0.113.50"));
  ASSERT_TRUE(leak.has_value());
  EXPECT_EQ(leak->status, 200);
  const std::string leakDetail = "браузер раскрыл адрес, который не принадлежит вашему серверу: 203.0.113.50";
  EXPECT_EQ(bj::parse(leak->body).at("detail").as_string(), leakDetail);

  struct Refused {
    const char* name;
    std::string body;
  };
  // Each body breaks one rule. The last is valid JSON followed by 65536 spaces, so only its length
  // can be the reason for the refusal.
  const std::vector<Refused> refusals = {
      {"65 candidates", candidatesBody(65, "10.0.0.5", true)},
      {"unknown key", R"({"candidates":[],"stun":true,"foo":1})"},
      {"not JSON", "candidates"},
      {"not an object", "[]"},
      {"candidate not a text", R"({"candidates":[1]})"},
      {"over 64 KiB", R"({"candidates":[],"stun":true})" + std::string(65536, ' ')},
  };
  for (const Refused& c : refusals) {
    SCOPED_TRACE(c.name);
    Result<http::ClientResponse> r = Send("POST", "/api/v1/diag/webrtc", c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, kBadReport);
  }
  // Had a refused body been stored or had it cleared the stored one, the level here would no
  // longer be bad.
  bj::object webrtc = Verdict(Report(), "webrtc");
  EXPECT_EQ(webrtc.at("level").as_string(), "bad");
  EXPECT_EQ(webrtc.at("detail").as_string(), leakDetail);
}

TEST_F(DiagTest, EmptyReportAndMissingKeysAreAccepted) {
  StartDiag();
  // Both keys may be absent, while an unknown key is refused. The post succeeds, but without
  // addresses nothing can be judged, so the verdict is unchecked and not ok.
  Result<http::ClientResponse> r = Send("POST", "/api/v1/diag/webrtc", "{}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            R"({"id":"webrtc","title":"WebRTC не раскрывает реальный адрес","level":"unchecked",)"
            R"("detail":"браузер не вернул ни одного адреса","gate":"нажмите «Проверить сейчас» ещё раз; если это не )"
            R"(поможет, откройте окно брельта в Chrome, Edge или Firefox"})"
            "\n");
}

TEST_F(DiagTest, StoredReportCountsForTenMinutes) {
  StartDiag();
  // vpn.conf stays not implemented here, so the server's address is unknown; a public address from
  // the browser still counts as a leak.
  ASSERT_EQ(Send("POST", "/api/v1/diag/webrtc", srflxBody("203.0.113.50"))->status, 200);

  // Nine minutes lie inside the window and 9 + 2 = 11 outside it; the exact edge of ten is not
  // tested.
  Advance(9min);
  EXPECT_EQ(Verdict(Report(), "webrtc").at("level").as_string(), "bad");

  Advance(2min);
  // An aged report leaves no trace: detail and gate are the same as if the browser had sent
  // nothing.
  bj::object webrtc = Verdict(Report(), "webrtc");
  EXPECT_EQ(webrtc.at("level").as_string(), "unchecked");
  EXPECT_EQ(webrtc.at("detail").as_string(), "не проверено");
  EXPECT_EQ(Gate(webrtc), kNoBrowserYet);

  // A fresh report counts again.
  ASSERT_EQ(Send("POST", "/api/v1/diag/webrtc", srflxBody("203.0.113.50"))->status, 200);
  // The clock has not moved since the unchecked report above, so the webrtc verdict follows the
  // stored post at once and does not wait for new readings.
  EXPECT_EQ(Verdict(Report(), "webrtc").at("level").as_string(), "bad");
}

TEST_F(DiagTest, OnlySelftestEqualToOneAddsTheSelfTestVerdict) {
  struct Case {
    std::string query;
    bool added;
  };
  // The value must be exactly "1"; "01" and "true" do not count. With a repeated key the first
  // value decides, hence the two rows with the same pair in opposite order.
  const std::vector<Case> cases = {
      {"", false},
      {"?selftest=1", true},
      {"?selftest=true", false},
      {"?selftest=01", false},
      {"?selftest=1&selftest=true", true},
      {"?selftest=true&selftest=1", false},
      {"?other=1", false},
  };
  StartDiag();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    bj::object report = Report("/api/v1/diag" + c.query);
    std::vector<std::string> want = {"ip", "dns", "webrtc", "latency", "speed"};
    // The extra verdict comes last, after the five usual ones.
    if (c.added) want.push_back("selftest");
    EXPECT_EQ(IDs(report), want);
    if (c.added) {
      // The sample output has two green marks, but the count is 1: the line with the total is not
      // a check of its own.
      EXPECT_EQ(bj::serialize(Verdict(report, "selftest")),
                R"({"id":"selftest","title":"Полная самопроверка защиты","level":"ok",)"
                R"("detail":"зелёных 1, предупреждений 0, сбоев 0"})");
    }
  }
}

TEST_F(DiagTest, SelfTestFailuresBecomeUncheckedVerdicts) {
  struct Case {
    const char* name;
    Result<oslayer::SelfTestRun> run;
    std::string gate;
  };
  const std::vector<Case> cases = {
      {"not implemented", Fail(oslayer::ErrNotImplemented), std::string(kNotImplemented)},
      {"seam failed", Fail(Error("powershell: код выхода 1")), "не удалось получить от системы"},
      {"output unparsed", oslayer::SelfTestRun{"что-то не то", 0}, "вывод самопроверки неожиданного формата"},
  };
  StartDiag();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_->selfTest = c.run;
    // Needs a fresh report, or the kept run of the previous row could answer. Report also checks
    // the 200: a failed self-test spoils its own verdict, not the whole request.
    bj::object report = FreshReport("selftest=1");
    bj::object st = Verdict(report, "selftest");
    EXPECT_EQ(st.at("level").as_string(), "unchecked");
    EXPECT_EQ(st.at("detail").as_string(), "не проверено");
    EXPECT_EQ(Gate(st), c.gate);
  }
}

TEST_F(DiagTest, RunningSelfTestMakesTheVerdictUncheckedAtOnce) {
  // The self-test route and the diagnostics share one lock, whichever holds it.
  StartDiag();
  for (const std::string running : {"/api/v1/selftest", "/api/v1/diag?selftest=1"}) {
    SCOPED_TRACE(running);
    Advance(31s);  // the last run is no longer fresh: this one runs anew
    // Armed before the request starts, so that the self-test cannot slip through before it is
    // held.
    os_->gate.arm();
    auto first = std::async(std::launch::async, [&] { return Send("GET", running); });
    ASSERT_TRUE(os_->gate.waitStarted());

    // Asked while the first run is still held in the seam: waiting for it would hang here, so the
    // answer has to come at once. The same state is a 409 on the self-test route and only an
    // unchecked verdict in the report.
    bj::object st = Verdict(Report("/api/v1/diag?selftest=1"), "selftest");
    EXPECT_EQ(st.at("level").as_string(), "unchecked");
    EXPECT_EQ(st.at("detail").as_string(), "не проверено");
    EXPECT_EQ(Gate(st), "самопроверка уже идёт");
    Result<http::ClientResponse> route = Send("GET", "/api/v1/selftest");
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->status, 409);

    // Must come before first.get(), which would otherwise wait for a run that nobody lets go.
    os_->gate.release();
    Result<http::ClientResponse> done = first.get();
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(done->status, 200);
  }
  // Released, the next report runs the self-test itself.
  Advance(31s);
  // An ok verdict shows that the lock was given back after both kinds of holder. The clock was
  // moved past 30 seconds first, so a kept run cannot stand in for it.
  EXPECT_EQ(Verdict(Report("/api/v1/diag?selftest=1"), "selftest").at("level").as_string(), "ok");
}

// A loopback port that nothing listens on any more.
int closedLoopbackPort() {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, so the test does not depend on a fixed number.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Has to be read before close(), after which the acceptor has no local endpoint.
  int port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

TEST_F(DiagTest, UnreachableServerMakesLatencyBadAfterFiveAttempts) {
  // ENTRY_PORT leads the latency connects to the closed port, where loopback refuses them quickly.
  os_->clientConf = "SERVER_IP=127.0.0.1\nENTRY_PORT=" + std::to_string(closedLoopbackPort()) + "\n";
  Config cfg = BaseConfig();
  cfg.Privileged = os_;  // the service's own TCP dialer
  Start(std::move(cfg));

  bj::object latency = Verdict(Report(), "latency");
  // Bad and not unchecked: the address was known and the attempts were made. Unchecked is for a
  // server address that could not be learned.
  EXPECT_EQ(latency.at("level").as_string(), "bad");
  EXPECT_EQ(latency.at("detail").as_string(), "сервер не ответил ни на одну из 5 попыток");
}

}  // namespace
}  // namespace testing
}  // namespace brelt::service
