/*
 * Answers the diagnostics request by turning kept readings and the browser's last posted WebRTC
 * report into a list of verdicts. handleDiag starts four readings, collects them, and hands each
 * to a function that yields either a judgement or an Unchecked verdict with its reason, so one
 * failed reading does not fail the whole reply. A posted report goes into webrtc_ under its mutex,
 * and both routes read it back through webrtcVerdict. The self-test runs only when the query asks
 * for it.
 */
#include "service/diagnostics.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "diag/dns.h"
#include "diag/ipv6.h"
#include "diag/latency.h"
#include "diag/selftest.h"
#include "service/reply.h"
#include "service/desktop_read.h"

namespace brelt::service {
namespace {

constexpr std::string_view kNote = "Мы видим это по логам, чинить ничего не надо.";
constexpr std::string_view kUncheckedDetail = "не проверено";

constexpr std::string_view kIDIP = "ip";
constexpr std::string_view kIDSpeed = "speed";
constexpr std::string_view kTitleIP = "Внешний адрес — ваш сервер";
constexpr std::string_view kTitleSpeed = "Скорость соединения";

constexpr std::string_view kReasonNotImplemented =
    "эта проверка на вашем компьютере пока не работает: этой версии брельта она недоступна; на защиту это не "
    "влияет — проверка появится после обновления брельта";
constexpr std::string_view kReasonSeamFailed = "не удалось получить от системы";
constexpr std::string_view kReasonBadConf = "vpn.conf неожиданного формата";
constexpr std::string_view kReasonBadExternalIP = "ответ сервиса адреса не разобран";
constexpr std::string_view kReasonBadDNSProbe = "проба DNS вернула неожиданный формат";
constexpr std::string_view kReasonBadSelfTest = "вывод самопроверки неожиданного формата";
constexpr std::string_view kReasonIPv6Failed =
    "не удалось узнать сетевые адреса компьютера — нажмите «Проверить сейчас» ещё раз через минуту";
constexpr std::string_view kReasonBadIPv6 =
    "сведения о сетевых адресах компьютера не разобраны — нажмите «Проверить сейчас» ещё раз через минуту";
constexpr std::string_view kReasonStillReading = "проверка ещё идёт — обновите страницу через несколько секунд";

// Unchecked verdicts of the service say "не проверено" unless they know more.
diag::Verdict unchecked(std::string_view id, std::string_view title, std::string_view gate) {
  return diag::Verdict{std::string(id), std::string(title), diag::Level::Unchecked, std::string(kUncheckedDetail),
                       std::string(gate)};
}

// Why a reading gave nothing; `badFormat` names an answer that did not parse.
std::string_view seamReason(const Error& err, std::string_view badFormat) {
  if (err.is(ErrUnexpectedFormat)) return badFormat;
  return err.is(oslayer::ErrNotImplemented) ? kReasonNotImplemented : kReasonSeamFailed;
}

// Failure has two layers: the outer expected holds a Miss when no reading was handed over, while a
// Result inside it holds a reading that came but may itself have failed. Test the outer one first.
template <class T>
using Seen = std::expected<typename Observed<T>::Seen, Miss>;

// The report's verdicts and how old the oldest reading behind them is.
struct Report {
  std::vector<diag::Verdict> verdicts;
  Age age{};

  // Seen<T> expands to a type nested in Observed<T>, from which T cannot be deduced, so callers
  // must spell the template argument out.
  template <class T>
  void used(const Seen<T>& seen) {
    // A miss has no age and is passed over; a reading that arrived but failed still counts. Ages
    // of 2 s and 9 s plus one miss give 9 s.
    if (seen) age = std::max(age, seen->age);
  }

  void write(json::Writer& jw) const {
    diag::Summary sum = diag::Summarize(verdicts);
    jw.beginObject().member("overall", diag::LevelText(sum.Overall)).member("note", kNote);
    jw.key("verdicts").beginArray();
    for (const diag::Verdict& v : verdicts) v.write(jw);
    jw.endArray();
    jw.key("counts");
    sum.writeCounts(jw);
    writeAge(jw, age);
    jw.endObject();
  }
};

// The client's server from vpn.conf, or why it is unknown.
struct ServerLookup {
  // Set only when the reading's conf holds a value, which is why conf() and latencyVerdict
  // dereference without a further check.
  const ServerReading* reading = nullptr;
  std::string_view reason;

  const parse::ClientConf* conf() const { return reading ? &*reading->conf : nullptr; }
};

// The result points into `seen`, so the caller must keep that object alive while using the lookup;
// a temporary would leave it dangling.
ServerLookup lookupServer(const Seen<ServerReading>& seen) {
  if (!seen) return {nullptr, kReasonStillReading};
  if (!seen->value.conf.has_value()) return {nullptr, seamReason(seen->value.conf.error(), kReasonBadConf)};
  return {&seen->value, {}};
}

// The address the world sees, or why it is unknown.
struct ExternalLookup {
  const std::string* addr = nullptr;
  std::string_view reason;
};

ExternalLookup lookupExternal(const Seen<Result<std::string>>& seen) {
  if (!seen) return {nullptr, kReasonStillReading};
  if (!seen->value.has_value()) return {nullptr, seamReason(seen->value.error(), kReasonBadExternalIP)};
  return {&*seen->value, {}};
}

diag::Verdict ipVerdict(const ServerLookup& server, const ExternalLookup& external) {
  if (!external.addr) {
    diag::Verdict v = unchecked(kIDIP, kTitleIP, external.reason);
    v.Detail = "внешний адрес получить не удалось";
    return v;
  }
  if (!server.conf()) {
    diag::Verdict v = unchecked(kIDIP, kTitleIP, server.reason);
    v.Detail = "адрес вашего сервера неизвестен (vpn.conf)";
    return v;
  }
  const std::string& serverAddr = server.conf()->ServerIP;
  // A plain text comparison: both addresses must arrive in the same spelling, since 2001:db8::1
  // and 2001:DB8::1 would yield Bad.
  if (*external.addr == serverAddr) {
    return {std::string(kIDIP), std::string(kTitleIP), diag::Level::Ok, "сайты видят адрес вашего сервера " + serverAddr,
            ""};
  }
  return {std::string(kIDIP), std::string(kTitleIP), diag::Level::Bad,
          "сайты видят " + *external.addr + ", а это не адрес вашего сервера " + serverAddr, ""};
}

diag::Verdict dnsVerdict(const Seen<Result<diag::DNSProbe>>& seen) {
  if (!seen) return unchecked(diag::kIDDNS, diag::kTitleDNS, kReasonStillReading);
  const Result<diag::DNSProbe>& probe = seen->value;
  if (!probe.has_value()) return unchecked(diag::kIDDNS, diag::kTitleDNS, seamReason(probe.error(), kReasonBadDNSProbe));
  return diag::DNSLeak(probe->Total, probe->Resolvers, diag::kAllowedResolvers);
}

diag::Verdict ipv6Verdict(const Seen<Result<diag::IPv6Exposure>>& seen) {
  if (!seen) return unchecked(diag::kIDIPv6, diag::kTitleIPv6, kReasonStillReading);
  const Result<diag::IPv6Exposure>& exposure = seen->value;
  if (!exposure.has_value()) {
    const Error& err = exposure.error();
    // seamReason is not used here because a failed or unparsed reading gets its own text, telling
    // the user to check again in a minute.
    std::string_view reason = err.is(ErrUnexpectedFormat)           ? kReasonBadIPv6
                              : err.is(oslayer::ErrNotImplemented) ? kReasonNotImplemented
                                                                    : kReasonIPv6Failed;
    return unchecked(diag::kIDIPv6, diag::kTitleIPv6, reason);
  }
  return diag::IPv6Leak(*exposure);
}

diag::Verdict latencyVerdict(const ServerLookup& server) {
  if (!server.conf()) return unchecked(diag::kIDLatency, diag::kTitleLatency, server.reason);
  return diag::Latency(server.reading->samplesMs, server.reading->attempts);
}

diag::Verdict speedVerdict() {
  diag::Verdict v = unchecked(kIDSpeed, kTitleSpeed,
                              "замер скорости появится в следующих версиях брельта; задержка до сервера — в строке выше");
  v.Detail = "пропускную способность брельт не измеряет, показана только задержка";
  return v;
}

diag::Verdict selfTestVerdict(const Seen<Result<parse::SelfTest>>& run) {
  if (!run) {
    // Busy is told apart only here, because the self-test's Get refuses to share a run already
    // under way; another miss reads as still in progress.
    return unchecked(diag::kIDSelfTest, diag::kTitleSelfTest,
                     run.error() == Miss::Busy ? "самопроверка уже идёт" : kReasonStillReading);
  }
  if (!run->value.has_value()) {
    return unchecked(diag::kIDSelfTest, diag::kTitleSelfTest, seamReason(run->value.error(), kReasonBadSelfTest));
  }
  return diag::SelfTest(*run->value);
}

}  // namespace

void Diagnostics::registerDiag(RouteTable& t) {
  // The handlers capture this, so the Diagnostics object must outlive the route table.
  t.push_back({"GET", "/api/v1/diag", Guard::Token, [this](const http::Request& r) { return handleDiag(r); }});
  t.push_back(
      {"POST", "/api/v1/diag/webrtc", Guard::Token, [this](const http::Request& r) { return handleDiagWebRTC(r); }});
}

http::Response Diagnostics::handleDiag(const http::Request& req) {
  const Context& ctx = req.ctx;
  const Want want = WantOf(req);
  // The readings run side by side when they have to run at all.
  readings_.server.Begin(want);
  readings_.external.Begin(want);
  readings_.dns.Begin(want);
  readings_.ipv6.Begin(want);

  Report report;
  // Collect only after all four have begun: readings needing 1, 2, 3 and 4 s then cost about 4 s,
  // where starting each at its Get would add up to 10.
  Seen<ServerReading> server = readings_.server.Get(ctx, want);
  Seen<Result<std::string>> external = readings_.external.Get(ctx, want);
  Seen<Result<diag::DNSProbe>> dns = readings_.dns.Get(ctx, want);
  Seen<Result<diag::IPv6Exposure>> ipv6 = readings_.ipv6.Get(ctx, want);
  report.used<ServerReading>(server);
  report.used<Result<std::string>>(external);
  report.used<Result<diag::DNSProbe>>(dns);
  report.used<Result<diag::IPv6Exposure>>(ipv6);

  // Points into `server` above. The IP, WebRTC and latency verdicts share this one lookup, so they
  // rest on the same reading.
  ServerLookup serverLookup = lookupServer(server);
  report.verdicts.push_back(ipVerdict(serverLookup, lookupExternal(external)));
  report.verdicts.push_back(dnsVerdict(dns));
  // The conditional yields a temporary std::string that lives until this statement ends, long
  // enough for the string_view parameter; an unknown server is passed as an empty address.
  report.verdicts.push_back(webrtcVerdict(serverLookup.conf() ? serverLookup.conf()->ServerIP : ""));
  report.verdicts.push_back(ipv6Verdict(ipv6));
  report.verdicts.push_back(latencyVerdict(serverLookup));
  report.verdicts.push_back(speedVerdict());
  // Not begun with the others, so its run adds to the wait. It asks for a fresh run whatever the
  // "fresh" parameter says.
  if (req.QueryValue("selftest") == "1") {
    // One run at a time: while another runs, the verdict says so at once.
    Seen<Result<parse::SelfTest>> run = readings_.selftest.Get(ctx, Want::Fresh, /*share=*/false);
    report.used<Result<parse::SelfTest>>(run);
    report.verdicts.push_back(selfTestVerdict(run));
  }
  return jsonReply(200, report);
}

http::Response Diagnostics::handleDiagWebRTC(const http::Request& req) {
  // A body over the limit is refused as a whole, never judged by a prefix.
  Result<std::string_view> body = req.ReadBody(diag::kMaxReportBytes);
  // Unreadable, oversized and undecodable bodies all get the same 400, and the previously stored
  // report stays in place.
  if (!body.has_value()) return errorReply(400, diag::ErrBadReport.message());
  Result<diag::WebRTCReport> report = diag::DecodeWebRTCReport(*body);
  if (!report.has_value()) return errorReply(400, diag::ErrBadReport.message());
  {
    // Report and arrival time change together under the lock, so no reader pairs new candidates
    // with an old time. The lock ends before serverIP, which may wait for a reading, and before
    // webrtcVerdict, which locks the same mutex again.
    std::lock_guard lock(webrtc_.mu);
    webrtc_.report = std::move(*report);
    webrtc_.received = clock_();
  }
  return jsonReply(200, webrtcVerdict(serverIP(req.ctx)));
}

std::string Diagnostics::serverIP(const Context& ctx) const {
  Seen<ServerReading> seen = readings_.server.Get(ctx);
  ServerLookup server = lookupServer(seen);
  // Returned as a copy because the lookup points into the local `seen`; empty means the address is
  // unknown.
  return server.conf() ? server.conf()->ServerIP : std::string();
}

diag::Verdict Diagnostics::webrtcVerdict(std::string_view serverAddr) {
  diag::WebRTCReport report;
  std::optional<std::chrono::steady_clock::time_point> received;
  {
    std::lock_guard lock(webrtc_.mu);
    report = webrtc_.report;
    received = webrtc_.received;
  }
  // Without a received time no report has come yet. A report exactly kReportFreshFor old still
  // counts; an older one is treated as if none had come.
  if (!received || clock_() - *received > diag::kReportFreshFor) {
    return unchecked(diag::kIDWebRTC, diag::kTitleWebRTC,
                     "браузер окна ещё не прислал свои адреса: нажмите «Проверить сейчас»; если это не поможет, "
                     "откройте окно брельта в Chrome, Edge или Firefox");
  }
  return diag::WebRTC(report.Candidates, report.Stun, serverAddr);
}

}  // namespace brelt::service
