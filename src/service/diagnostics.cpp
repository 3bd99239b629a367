#include "service/diagnostics.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "diag/dns.h"
#include "diag/latency.h"
#include "diag/selftest.h"
#include "parse/client_conf.h"
#include "parse/external_ip.h"
#include "parse/selftest.h"
#include "service/reply.h"
#include "service/seam_read.h"

namespace brelt::service {
namespace {

constexpr std::string_view kNote = "Мы видим это по логам, чинить ничего не надо.";
constexpr std::string_view kUncheckedDetail = "не проверено";

constexpr std::string_view kIDIP = "ip";
constexpr std::string_view kIDSpeed = "speed";
constexpr std::string_view kTitleIP = "Внешний адрес — ваш сервер";
constexpr std::string_view kTitleSpeed = "Скорость соединения";

constexpr std::string_view kReasonNotImplemented = "ОС-часть ещё не реализована на этой системе (нужен Mac/Windows)";
constexpr std::string_view kReasonSeamFailed = "не удалось получить от системы";
constexpr std::string_view kReasonBadConf = "vpn.conf неожиданного формата";
constexpr std::string_view kReasonBadExternalIP = "ответ сервиса адреса не разобран";

constexpr int kLatencyAttempts = 5;
constexpr auto kLatencyAttemptTimeout = std::chrono::seconds(2);

// Unchecked verdicts of the service say "не проверено" unless they know more.
diag::Verdict unchecked(std::string_view id, std::string_view title, std::string_view gate) {
  return diag::Verdict{std::string(id), std::string(title), diag::Level::Unchecked, std::string(kUncheckedDetail),
                       std::string(gate)};
}

constexpr std::string_view kReasonBadSelfTest = "вывод самопроверки неожиданного формата";

// Why a seam read gave nothing; `badFormat` names an answer that did not parse.
std::string_view seamReason(const Error& err, std::string_view badFormat = {}) {
  if (err.is(ErrUnexpectedFormat)) return badFormat;
  return err.is(oslayer::ErrNotImplemented) ? kReasonNotImplemented : kReasonSeamFailed;
}

// The client's server from vpn.conf, or why it is unknown.
struct ServerLookup {
  std::optional<parse::ClientConf> conf;
  std::string_view reason;
};

ServerLookup lookupServer(oslayer::OS& os, const Context& ctx) {
  Result<parse::ClientConf> conf =
      ReadSeam(os.ClientConf(ctx), [](const std::string& text) { return parse::ParseClientConf(text); });
  if (!conf.has_value()) return {std::nullopt, seamReason(conf.error(), kReasonBadConf)};
  return {std::move(*conf), {}};
}

// The address the world sees, or why it is unknown.
struct ExternalLookup {
  std::optional<std::string> addr;
  std::string_view reason;
};

ExternalLookup lookupExternal(oslayer::OS& os, const Context& ctx) {
  Result<std::string> addr =
      ReadSeam(os.ExternalIP(ctx), [](const std::string& reply) { return parse::ParseExternalIP(reply); });
  if (!addr.has_value()) return {std::nullopt, seamReason(addr.error(), kReasonBadExternalIP)};
  return {std::move(*addr), {}};
}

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
    return unchecked(diag::kIDDNS, diag::kTitleDNS,
                     std::string(seamReason(output.error())) + "; живой DNS-трафик — гейт Mac/Windows");
  }
  Result<diag::DNSProbe> probe = diag::ParseDNSProbe(*output);
  if (!probe.has_value()) {
    return unchecked(diag::kIDDNS, diag::kTitleDNS, "проба DNS вернула неожиданный формат");
  }
  return diag::DNSLeak(probe->Total, probe->Resolvers, diag::kAllowedResolvers);
}

diag::Verdict speedVerdict() {
  diag::Verdict v = unchecked(kIDSpeed, kTitleSpeed,
                              "нужна точка замера на сервере клиента (к Corvanta трафик слать нельзя) — решение владельца");
  v.Detail = "пропускную способность брельт не измеряет, показана только задержка";
  return v;
}

}  // namespace

void Diagnostics::registerDiag(RouteTable& t) {
  t.push_back({"GET", "/api/v1/diag", Guard::Token, [this](const http::Request& r) { return handleDiag(r); }});
  t.push_back(
      {"POST", "/api/v1/diag/webrtc", Guard::Token, [this](const http::Request& r) { return handleDiagWebRTC(r); }});
}

http::Response Diagnostics::handleDiag(const http::Request& req) {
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
    verdicts.push_back(unchecked(diag::kIDLatency, diag::kTitleLatency, server.reason));
  }
  verdicts.push_back(speedVerdict());
  if (req.QueryValue("selftest") == "1") verdicts.push_back(selfTestVerdict(ctx));

  diag::Summary sum = diag::Summarize(verdicts);
  return jsonReply(200, [&](json::Writer& jw) {
    jw.beginObject().member("overall", diag::LevelText(sum.Overall)).member("note", kNote);
    jw.key("verdicts").beginArray();
    for (const diag::Verdict& v : verdicts) v.write(jw);
    jw.endArray();
    jw.key("counts");
    sum.writeCounts(jw);
    jw.endObject();
  });
}

http::Response Diagnostics::handleDiagWebRTC(const http::Request& req) {
  // A body over the limit is refused as a whole, never judged by a prefix.
  Result<std::string_view> body = req.ReadBody(diag::kMaxReportBytes);
  if (!body.has_value()) return errorReply(400, diag::ErrBadReport.message());
  Result<diag::WebRTCReport> report = diag::DecodeWebRTCReport(*body);
  if (!report.has_value()) return errorReply(400, diag::ErrBadReport.message());
  {
    std::lock_guard lock(webrtc_.mu);
    webrtc_.report = std::move(*report);
    webrtc_.received = clock_();
  }
  return jsonReply(200, webrtcVerdict(serverIP(req.ctx)));
}

std::string Diagnostics::serverIP(const Context& ctx) const {
  ServerLookup server = lookupServer(*priv_, ctx);
  return server.conf ? server.conf->ServerIP : std::string();
}

diag::Verdict Diagnostics::webrtcVerdict(std::string_view serverAddr) {
  diag::WebRTCReport report;
  std::optional<std::chrono::steady_clock::time_point> received;
  {
    std::lock_guard lock(webrtc_.mu);
    report = webrtc_.report;
    received = webrtc_.received;
  }
  if (!received || clock_() - *received > diag::kReportFreshFor) {
    return unchecked(diag::kIDWebRTC, diag::kTitleWebRTC,
                     "браузер окна ещё не прислал адреса (нужен живой браузер на Mac/Windows)");
  }
  return diag::WebRTC(report.Candidates, report.Stun, serverAddr);
}

Diagnostics::LatencySamples Diagnostics::measureLatency(const Context& ctx, std::string_view host, int64_t port) const {
  LatencySamples out;
  out.attempts = kLatencyAttempts;
  for (int i = 0; i < kLatencyAttempts; ++i) {
    std::optional<int64_t> ms = timedConnect(dial_, ctx.withTimeout(kLatencyAttemptTimeout), host, port);
    if (ms) out.samplesMs.push_back(*ms);
  }
  return out;
}

diag::Verdict Diagnostics::selfTestVerdict(const Context& ctx) {
  std::unique_lock<std::mutex> running = selfRun_.trySelfRun();
  if (!running.owns_lock()) return unchecked(diag::kIDSelfTest, diag::kTitleSelfTest, "самопроверка уже идёт");
  Result<parse::SelfTest> parsed =
      ReadSeam(priv_->SelfTest(ctx.withTimeout(kSelfTestTimeout)),
               [](const oslayer::SelfTestRun& run) { return parse::ParseSelfTest(run.Output, run.ExitCode); });
  if (!parsed.has_value()) {
    return unchecked(diag::kIDSelfTest, diag::kTitleSelfTest, seamReason(parsed.error(), kReasonBadSelfTest));
  }
  return diag::SelfTest(*parsed);
}

}  // namespace brelt::service
