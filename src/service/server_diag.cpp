// The diagnostics routes: one report of verdicts on whether the protection
// does its job, and the intake of the WebRTC report that the window's browser
// sends. Whatever cannot be learned becomes an unchecked verdict whose gate
// names the reason, so the report itself never fails.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "diag/dns.h"
#include "diag/latency.h"
#include "diag/selftest.h"
#include "diag/verdict.h"
#include "diag/webrtc.h"
#include "parse/client_conf.h"
#include "parse/external_ip.h"
#include "parse/selftest.h"
#include "service/server.h"

namespace brelt::service {
namespace {

using Clock = std::chrono::steady_clock;

// Goes into each report as "note", whatever the overall level turns out to be.
constexpr std::string_view kNote = "Мы видим это по логам, чинить ничего не надо.";
// The default detail; ipVerdict and speedVerdict overwrite it with a more exact sentence.
constexpr std::string_view kUncheckedDetail = "не проверено";

constexpr std::string_view kIDIP = "ip";
constexpr std::string_view kIDSpeed = "speed";
constexpr std::string_view kTitleIP = "Внешний адрес — ваш сервер";
constexpr std::string_view kTitleSpeed = "Скорость соединения";

// These reasons end up as the gate of an unchecked verdict. They are literals, so the lookup
// structs below can hold them as views.
constexpr std::string_view kReasonNotImplemented = "ОС-часть ещё не реализована на этой системе (нужен Mac/Windows)";
constexpr std::string_view kReasonSeamFailed = "не удалось получить от системы";
constexpr std::string_view kReasonBadConf = "vpn.conf неожиданного формата";
constexpr std::string_view kReasonBadExternalIP = "ответ сервиса адреса не разобран";

// Attempts run one after another, so a server that never answers can hold the report for about 5 ×
// 2 = 10 seconds.
constexpr int kLatencyAttempts = 5;
constexpr auto kLatencyAttemptTimeout = std::chrono::seconds(2);
constexpr auto kSelfTestTimeout = std::chrono::seconds(180);

// Unchecked verdicts of the service say "не проверено" unless they know more.
diag::Verdict unchecked(std::string_view id, std::string_view title, std::string_view gate) {
  return diag::Verdict{std::string(id), std::string(title), diag::Level::Unchecked, std::string(kUncheckedDetail),
                       std::string(gate)};
}

// Only "not implemented" gets its own wording. Any other error becomes one general phrase, so the
// system's own message does not reach the reply.
std::string_view seamReason(const Error& err) {
  return err.is(oslayer::ErrNotImplemented) ? kReasonNotImplemented : kReasonSeamFailed;
}

// The client's server from vpn.conf, or why it is unknown.
struct ServerLookup {
  // Either conf is set and reason is empty, or conf is none and reason says why. The reason is a
  // view, so it must point at text that outlives the struct, such as the constants above.
  std::optional<parse::ClientConf> conf;
  std::string_view reason;
};

ServerLookup lookupServer(oslayer::OS& os, const Context& ctx) {
  Result<std::string> text = os.ClientConf(ctx);
  if (!text.has_value()) return {std::nullopt, seamReason(text.error())};
  Result<parse::ClientConf> conf = parse::ParseClientConf(*text);
  if (!conf.has_value()) return {std::nullopt, kReasonBadConf};
  return {std::move(*conf), {}};
}

// The address the world sees, or why it is unknown.
struct ExternalLookup {
  std::optional<std::string> addr;
  std::string_view reason;
};

ExternalLookup lookupExternal(oslayer::OS& os, const Context& ctx) {
  Result<std::string> reply = os.ExternalIP(ctx);
  if (!reply.has_value()) return {std::nullopt, seamReason(reply.error())};
  Result<std::string> addr = parse::ParseExternalIP(*reply);
  if (!addr.has_value()) return {std::nullopt, kReasonBadExternalIP};
  return {std::move(*addr), {}};
}

// The external address is checked first, so when both addresses are unknown the verdict names the
// external one. Ok and Bad are given only when both are known, since a guess here would be a false
// alarm or a false comfort.
diag::Verdict ipVerdict(const ServerLookup& server, const ExternalLookup& external) {
  if (!external.addr) {
    diag::Verdict v = unchecked(kIDIP, kTitleIP, external.reason);
    v.Detail = "внешний адрес получить не удалось";
    return v;
  }
  if (!server.conf) {
    diag::Verdict v = unchecked(kIDIP, kTitleIP, server.reason);
    v.Detail = "адрес вашего сервера неизвестен (vpn.conf)";
    return v;
  }
  const std::string& serverAddr = server.conf->ServerIP;
  // Compared as text, not as parsed addresses, so the result relies on both parsers giving the
  // same spelling of one address.
  if (*external.addr == serverAddr) {
    return {std::string(kIDIP), std::string(kTitleIP), diag::Level::Ok, "сайты видят адрес вашего сервера " + serverAddr,
            ""};
  }
  return {std::string(kIDIP), std::string(kTitleIP), diag::Level::Bad,
          "сайты видят " + *external.addr + ", а это не адрес вашего сервера " + serverAddr, ""};
}

diag::Verdict dnsVerdict(oslayer::OS& os, const Context& ctx) {
  Result<std::string> output = os.DNSProbe(ctx);
  if (!output.has_value()) {
    // The joined string is a temporary that lives until the call returns; unchecked copies it into
    // the verdict, so the view does not dangle.
    return unchecked(diag::kIDDNS, diag::kTitleDNS,
                     std::string(seamReason(output.error())) + "; живой DNS-трафик — гейт Mac/Windows");
  }
  Result<diag::DNSProbe> probe = diag::ParseDNSProbe(*output);
  if (!probe.has_value()) {
    return unchecked(diag::kIDDNS, diag::kTitleDNS, "проба DNS вернула неожиданный формат");
  }
  return diag::DNSLeak(probe->Total, probe->Resolvers, diag::kAllowedResolvers);
}

// Nothing is measured here: the verdict is unchecked on each call and holds the place of speed in
// the report.
diag::Verdict speedVerdict() {
  diag::Verdict v = unchecked(kIDSpeed, kTitleSpeed,
                              "нужна точка замера на сервере клиента (к Corvanta трафик слать нельзя) — решение владельца");
  v.Detail = "пропускную способность брельт не измеряет, показана только задержка";
  return v;
}

}  // namespace

void Server::registerDiag(http::Router& r) {
  route(r, "GET", "/api/v1/diag", &Server::handleDiag);
  route(r, "POST", "/api/v1/diag/webrtc", &Server::handleDiagWebRTC);
}

// The server and the external address are looked up once, and the server's result feeds the
// address, WebRTC and latency verdicts, so these agree on which server they mean. The verdicts are
// gathered in turn, and a failed lookup still ends in status 200.
void Server::handleDiag(const http::Request& req, http::Response& res) {
  const Context& ctx = req.ctx;
  ServerLookup server = lookupServer(*priv_, ctx);
  ExternalLookup external = lookupExternal(*priv_, ctx);

  std::vector<diag::Verdict> verdicts;
  verdicts.push_back(ipVerdict(server, external));
  verdicts.push_back(dnsVerdict(*priv_, ctx));
  verdicts.push_back(webrtcVerdict(server.conf ? server.conf->ServerIP : ""));
  if (server.conf) {
    LatencySamples samples = measureLatency(ctx, server.conf->ServerIP, server.conf->EntryPort);
    verdicts.push_back(diag::Latency(samples.samplesMs, samples.attempts));
  } else {
    // Without vpn.conf there is nothing to connect to, so latency repeats the reason the server
    // lookup gave.
    verdicts.push_back(unchecked(diag::kIDLatency, diag::kTitleLatency, server.reason));
  }
  verdicts.push_back(speedVerdict());
  // Runs only on an explicit selftest=1, because it may take up to 180 seconds. It is added before
  // Summarize so that it counts in the overall level and the counts.
  if (req.QueryValue("selftest") == "1") verdicts.push_back(selfTestVerdict(ctx));

  diag::Summary sum = diag::Summarize(verdicts);
  writeJSON(res, 200, [&](json::Writer& jw) {
    jw.beginObject().member("overall", diag::LevelText(sum.Overall)).member("note", kNote);
    jw.key("verdicts").beginArray();
    for (const diag::Verdict& v : verdicts) v.write(jw);
    jw.endArray();
    jw.key("counts");
    sum.writeCounts(jw);
    jw.endObject();
  });
}

void Server::handleDiagWebRTC(const http::Request& req, http::Response& res) {
  // The whole body goes to the decoder, which refuses one over its limit
  // instead of judging a cut-off prefix.
  Result<diag::WebRTCReport> report = diag::DecodeWebRTCReport(req.body);
  // A refused report leaves the stored one and its time untouched. The client gets one fixed
  // message, whatever the decoder disliked.
  if (!report.has_value()) {
    writeError(res, 400, diag::ErrBadReport.message());
    return;
  }
  {
    // The report and its arrival time change under one lock, so webrtcVerdict cannot pair a new
    // report with an old time. The block ends before the reply is built, because webrtcVerdict
    // takes the same mutex.
    std::lock_guard lock(diagState_.mu);
    diagState_.report = std::move(*report);
    diagState_.received = Clock::now();
  }
  writeJSON(res, 200, webrtcVerdict(serverIP(req.ctx)));
}

std::string Server::serverIP(const Context& ctx) const {
  ServerLookup server = lookupServer(*priv_, ctx);
  return server.conf ? server.conf->ServerIP : std::string();
}

diag::Verdict Server::webrtcVerdict(std::string_view serverAddr) {
  diag::WebRTCReport report;
  std::optional<Clock::time_point> received;
  {
    // Copies the shared state and judges the copy after unlocking, so the lock is held only for
    // the copy.
    std::lock_guard lock(diagState_.mu);
    report = diagState_.report;
    received = diagState_.received;
  }
  // No report since the start and a report that is too old are treated alike. An age of exactly
  // kReportFreshFor still counts as fresh.
  if (!received || Clock::now() - *received > diag::kReportFreshFor) {
    return unchecked(diag::kIDWebRTC, diag::kTitleWebRTC,
                     "браузер окна ещё не прислал адреса (нужен живой браузер на Mac/Windows)");
  }
  return diag::WebRTC(report.Candidates, report.Stun, serverAddr);
}

// A failed attempt adds no sample but still counts in attempts: with two failures out of five,
// diag::Latency gets three samples and attempts = 5, and so can tell losses from a short series.
Server::LatencySamples Server::measureLatency(const Context& ctx, std::string_view host, int64_t port) const {
  LatencySamples out;
  out.attempts = kLatencyAttempts;
  for (int i = 0; i < kLatencyAttempts; ++i) {
    // Each attempt gets its own two-second limit, so one stalled connection does not use up the
    // time of the next.
    std::optional<int64_t> ms = timedConnect(ctx.withTimeout(kLatencyAttemptTimeout), host, port);
    if (ms) out.samplesMs.push_back(*ms);
  }
  return out;
}

// Shares its lock with the self-test route, so the two cannot run the test at once. A busy lock
// gives an unchecked verdict here, where the route answers 409, and the rest of the report still
// goes out.
diag::Verdict Server::selfTestVerdict(const Context& ctx) {
  std::unique_lock<std::mutex> running = trySelfRun();
  if (!running.owns_lock()) return unchecked(diag::kIDSelfTest, diag::kTitleSelfTest, "самопроверка уже идёт");
  Result<oslayer::SelfTestRun> run = priv_->SelfTest(ctx.withTimeout(kSelfTestTimeout));
  if (!run.has_value()) return unchecked(diag::kIDSelfTest, diag::kTitleSelfTest, seamReason(run.error()));
  Result<parse::SelfTest> parsed = parse::ParseSelfTest(run->Output, run->ExitCode);
  if (!parsed.has_value()) {
    return unchecked(diag::kIDSelfTest, diag::kTitleSelfTest, "вывод самопроверки неожиданного формата");
  }
  return diag::SelfTest(*parsed);
}

}  // namespace brelt::service
