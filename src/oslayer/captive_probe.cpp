// The captive portal through the Windows seam: the probe, and the gap as
// Windows firewall rules of our own.
//
// The lock keeps traffic outside the tunnel from leaving; on a hotel network
// the tunnel cannot come up before the login, so the probe itself needs a
// passage through the lock. For as long as the probe runs, firewall rules of
// our own let out exactly what it sends: this program's own requests to the
// probe's port, and DNS to the network's gateway and resolvers (the system's
// DNS client sends those, not this program). The rules are removed when the
// probe ends, when the lock is applied again and when the service starts.
// They take effect where the lock blocks by the firewall's default policy;
// where it blocks by rules of its own the probe sees no answer, which the
// captive check reads as unclear and keeps the full lock.
#include <fmt/format.h>

#include "base/strings.h"
#include "oslayer/net.h"
#include "oslayer/tools.h"
#include "oslayer/web.h"
#include "oslayer/windows_os.h"
#include "parse/address.h"
#include "platform/paths.h"

namespace brelt::oslayer {
namespace {

using internal::ExitRun;
using internal::runExit;
using internal::trimmed;

constexpr std::string_view kGapRule = "Corvanta-brelt-gap";
constexpr std::string_view kProbeRule = "Corvanta-brelt-probe";
constexpr std::size_t kMaxProbeBody = 64 * 1024;
constexpr std::size_t kMaxRedirect = 2048;
// More portal addresses than the gap would ever take (captive refuses more
// than 8); the probe reports what it found, bounded.
constexpr std::size_t kMaxPortalAddrs = 16;
constexpr auto kCleanupTimeout = std::chrono::seconds(30);
constexpr auto kResolveTimeout = std::chrono::seconds(5);

// The default route's gateway and its interface's DNS servers, one per line
// ("gateway A", "dns A").
constexpr std::string_view kNetworkScript =
    "$r = Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | "
    "Where-Object { $_.NextHop -ne '0.0.0.0' } | Sort-Object -Property RouteMetric | Select-Object -First 1; "
    "if ($r) { 'gateway ' + $r.NextHop; "
    "(Get-DnsClientServerAddress -InterfaceIndex $r.ifIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue)"
    ".ServerAddresses | ForEach-Object { 'dns ' + $_ } }";

struct NetFacts {
  std::string gateway;            // as found, a zone kept
  std::vector<std::string> dns;   // canonical, no zone
};

// Only addresses pass: the lines go into the probe's report and into
// firewall rules.
NetFacts parseFacts(std::string_view text) {
  NetFacts facts;
  for (std::string_view line : strings::Split(text, '\n')) {
    line = strings::TrimUnicodeSpace(line);
    if (line.starts_with("gateway ") && facts.gateway.empty()) {
      std::string_view value = strings::TrimUnicodeSpace(line.substr(8));
      if (parse::CanonicalAddress(value, parse::Zone::Allow)) facts.gateway = std::string(value);
    } else if (line.starts_with("dns ")) {
      if (auto a = parse::CanonicalAddress(strings::TrimUnicodeSpace(line.substr(4)), parse::Zone::Refuse)) {
        facts.dns.push_back(std::move(*a));
      }
    }
  }
  return facts;
}

// An address as the firewall takes it: no zone, an IPv4-mapped one as IPv4.
std::string firewallAddress(std::string_view text) {
  std::string_view bare = text.substr(0, text.find('%'));
  auto canon = parse::CanonicalAddress(bare, parse::Zone::Refuse);
  if (!canon) return {};
  if (canon->starts_with("::ffff:") && canon->find('.') != std::string::npos) return canon->substr(7);
  return *canon;
}

Result<ExitRun> netsh(const Context& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), {"advfirewall", "firewall"});
  return runExit(ctx, "netsh", std::move(args));
}

// netsh's words are in the system's language and it fails a delete that
// matches nothing: whether rules exist is the exit code of "show".
Status removeRules(const Context& ctx, std::string_view name) {
  std::string nameArg = fmt::format("name={}", name);
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun shown, netsh(ctx, {"show", "rule", nameArg}), "netsh");
  if (shown.exitCode != 0) return Ok();
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun deleted, netsh(ctx, {"delete", "rule", nameArg}), "netsh");
  if (deleted.exitCode != 0) {
    return Failf("правила {} не удалены: netsh вернул код {}: {}", name, deleted.exitCode, trimmed(deleted.output));
  }
  return Ok();
}

Status addRule(const Context& ctx, std::string_view name, std::vector<std::string> params) {
  std::vector<std::string> args = {"add", "rule", fmt::format("name={}", name), "dir=out", "action=allow",
                                   "enable=yes", "profile=any"};
  args.insert(args.end(), std::make_move_iterator(params.begin()), std::make_move_iterator(params.end()));
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun run, netsh(ctx, std::move(args)), "netsh");
  if (run.exitCode != 0) return Failf("правило {} не добавлено: netsh вернул код {}: {}", name, run.exitCode, trimmed(run.output));
  return Ok();
}

// The probe's way out while the lock is on. Without the rights to add rules
// the probe still runs; where the lock stops it, it finds nothing.
void openProbePassage(const Context& ctx, const NetFacts& facts, std::string_view port) {
  if (auto exe = platform::ExecutablePath(); exe.has_value()) {
    (void)addRule(ctx, kProbeRule,
                  {"program=" + platform::PathToUtf8(*exe), "protocol=TCP", fmt::format("remoteport={}", port)});
  }
  std::vector<std::string> resolvers;
  if (std::string gw = firewallAddress(facts.gateway); !gw.empty()) resolvers.push_back(gw);
  for (const std::string& d : facts.dns) {
    if (std::find(resolvers.begin(), resolvers.end(), d) == resolvers.end()) resolvers.push_back(d);
  }
  if (resolvers.empty()) return;
  std::string remote = "remoteip=" + strings::Join(resolvers, ",");
  for (const char* protocol : {"protocol=UDP", "protocol=TCP"}) (void)addRule(ctx, kProbeRule, {remote, protocol, "remoteport=53"});
}

// The portal's addresses: the redirect's host itself when it is an address,
// else what it resolves to (through the gateway's resolver, let out above).
std::vector<std::string> portalAddresses(const Context& ctx, std::string_view redirect) {
  std::string host = internal::urlHost(redirect);
  if (host.empty()) return {};
  if (auto literal = parse::CanonicalAddress(host, parse::Zone::Refuse)) return {*literal};
  auto addrs = internal::resolveHost(ctx.withTimeout(kResolveTimeout), host);
  if (!addrs.has_value()) return {};
  std::vector<std::string> out;
  for (const std::string& a : *addrs) {
    std::string bare = a.substr(0, a.find('%'));
    if (out.size() < kMaxPortalAddrs && parse::CanonicalAddress(bare, parse::Zone::Refuse)) out.push_back(bare);
  }
  return out;
}

// A header value goes into a report of lines: anything that could start a
// line of its own goes, and so does what exceeds the bound.
std::string oneLine(std::string_view value) {
  std::string out;
  for (char c : value.substr(0, kMaxRedirect)) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
  }
  return trimmed(out);
}

// The port the probe's address names, for its passage rule.
std::string probePort(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t colon = rest.rfind(':');
  bool bracketed = rest.find(']') != std::string_view::npos;
  if (colon != std::string_view::npos && (!bracketed || colon > rest.find(']'))) return std::string(rest.substr(colon + 1));
  return strings::ToLowerAscii(url.substr(0, 8)) == "https://" ? "443" : "80";
}

}  // namespace

Result<std::string> WindowsOS::CaptiveProbe(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun facts, internal::runInline(ctx, "network", kNetworkScript),
                              "проба captive: сведения о сети");
  NetFacts net = parseFacts(facts.output);
  openProbePassage(ctx, net, probePort(config_.CaptiveProbeURL));

  std::string report;
  auto reply = internal::webGet(ctx, config_.CaptiveProbeURL, config_.WebTimeout, kMaxProbeBody);
  int code = reply.has_value() ? reply->status : 0;
  std::string redirect = reply.has_value() ? oneLine(reply->location) : std::string();
  report += fmt::format("CAPTIVE-ПРОБА v1 код={}\n", code);
  if (!redirect.empty()) report += fmt::format("редирект {}\n", redirect);
  if (!net.gateway.empty()) report += fmt::format("шлюз {}\n", net.gateway);
  for (const std::string& a : portalAddresses(ctx, redirect)) report += fmt::format("портал-ip {}\n", a);

  // A cancelled probe still takes its passage away.
  Context cleanup = ctx.done() ? Context::Background().withTimeout(kCleanupTimeout) : ctx;
  BRELT_TRY_WRAP(removeRules(cleanup, kProbeRule), "проба captive: проход для пробы не закрыт");
  if (ctx.done()) return Fail(Error::wrap("проба captive", ctx.err()));
  return report;
}

Status WindowsOS::OpenGap(const Context& ctx, const GapSpec& spec) {
  if (spec.Allowed.empty()) return Fail("щель: пустой набор");
  std::vector<std::string> hosts;
  for (const std::string& prefix : spec.Allowed) {
    size_t slash = prefix.find('/');
    std::string_view written = std::string_view(prefix).substr(0, slash);
    std::string addr = firewallAddress(written);
    std::string bits = slash == std::string::npos ? "" : prefix.substr(slash + 1);
    bool host = !addr.empty() && prefix.find('%') == std::string::npos &&
                (bits.empty() || bits == (written.find(':') == std::string_view::npos ? "32" : "128"));
    if (!host) return Failf("щель: {} — не адрес одного узла", strings::Quote(prefix));
    hosts.push_back(std::move(addr));
  }
  // A gap opened again replaces the one before.
  BRELT_TRY_WRAP(removeRules(ctx, kGapRule), "щель");
  BRELT_TRY_WRAP(addRule(ctx, kGapRule, {"remoteip=" + strings::Join(hosts, ",")}), "щель");
  return Ok();
}

Status WindowsOS::CloseGap(const Context& ctx) {
  ::brelt::Status probe = removeRules(ctx, kProbeRule);
  BRELT_TRY_WRAP(removeRules(ctx, kGapRule), "щель не закрыта");
  BRELT_TRY_WRAP(probe, "проход пробы captive не закрыт");
  return Ok();
}

}  // namespace brelt::oslayer
