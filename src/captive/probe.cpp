#include "captive/probe.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "captive/ip.h"

namespace brelt::captive {
namespace {

constexpr std::string_view kHeader = "CAPTIVE-ПРОБА v1";
constexpr std::string_view kCodeKey = "код=";
constexpr std::string_view kRedirect = "редирект ";
constexpr std::string_view kGateway = "шлюз ";
constexpr std::string_view kPortalIP = "портал-ip ";
// Unreserved, reserved and '%'.
constexpr std::string_view kURLChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";

// A decimal status code from 0 to 599: digits only, so a sign or a number
// beyond the range is refused rather than read as something else.
std::optional<int> parseCode(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 599) return std::nullopt;
  return v;
}

// "scheme://…" or "//…": the forms of a URL that carry an authority.
bool authorityForm(std::string_view s) {
  if (s.starts_with("//")) return true;
  size_t end = s.find("://");
  if (end == std::string_view::npos || end == 0) return false;
  std::string_view scheme = s.substr(0, end);
  const bool letter = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
  return letter && scheme.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-.") ==
                       std::string_view::npos;
}

std::string_view valueAfter(std::string_view line, std::string_view key) {
  return strings::TrimUnicodeSpace(line.substr(key.size()));
}

struct ProbeReader {
  Probe p;
  bool header = false;
  bool redirect = false;
  bool gateway = false;

  Status line(std::string_view l) {
    if (l.starts_with(kHeader)) return headerLine(l);
    if (!header) return Failf("проба captive: строка до шапки {}", strings::Quote(l));
    if (l.starts_with(kRedirect)) {
      if (redirect) return Fail("проба captive: редирект дважды");
      redirect = true;
      p.Redirect = std::string(valueAfter(l, kRedirect));
      return Ok();
    }
    if (l.starts_with(kGateway)) {
      if (gateway) return Fail("проба captive: шлюз дважды");
      std::string_view v = valueAfter(l, kGateway);
      if (!Addr::Parse(v)) return Failf("проба captive: шлюз {} не IP", strings::Quote(v));
      gateway = true;
      p.Gateway = std::string(v);
      return Ok();
    }
    if (l.starts_with(kPortalIP)) {
      std::string_view v = valueAfter(l, kPortalIP);
      if (!Addr::Parse(v)) return Failf("проба captive: портал-ip {} не IP", strings::Quote(v));
      p.PortalIPs.emplace_back(v);
      return Ok();
    }
    return Failf("проба captive: неожиданная строка {}", strings::Quote(l));
  }

  Status headerLine(std::string_view l) {
    if (header) return Fail("проба captive: шапка дважды");
    std::string_view rest = valueAfter(l, kHeader);
    if (!rest.starts_with(kCodeKey)) return Fail("проба captive: в шапке нет код=N");
    std::optional<int> code = parseCode(valueAfter(rest, kCodeKey));
    if (!code) return Fail("проба captive: код в шапке не разобран");
    header = true;
    p.Code = *code;
    return Ok();
  }
};

}  // namespace

Result<Probe> ParseProbe(std::string_view text) {
  ProbeReader r;
  for (std::string_view raw : strings::Split(text, '\n')) {
    std::string_view l = strings::TrimUnicodeSpace(raw);
    if (l.empty()) continue;
    BRELT_TRY(r.line(l));
  }
  if (!r.header) {
    return Failf("проба captive: нет шапки {}", strings::Quote(fmt::format("{} {}N", kHeader, kCodeKey)));
  }
  return std::move(r.p);
}

std::string_view DecisionName(Decision d) {
  switch (d) {
    case Decision::Open:
      return "open";
    case Decision::Captive:
      return "captive";
    case Decision::Unknown:
      break;
  }
  return "unknown";
}

Detection Detect(int code, std::string_view redirect) {
  if (code == 204 && redirect.empty()) {
    return {Decision::Open, "проба вернула 204 без редиректа — сеть без портала", ""};
  }
  if (code == 511) return {Decision::Captive, "HTTP 511 — требуется вход в сеть", hostOf(redirect)};
  if (code >= 300 && code <= 399 && !redirect.empty()) {
    return {Decision::Captive, "проба перенаправлена на страницу входа", hostOf(redirect)};
  }
  return {Decision::Unknown,
          fmt::format("сеть ответила непонятно (код {}), поэтому щель не открываем — нажмите «Проверить сеть» ещё "
                      "раз через минуту",
                      code),
          ""};
}

std::string hostOf(std::string_view redirect) {
  // Only a URL with an authority names a host, and only such a URL, held
  // to the characters RFC 3986 allows, goes to Boost.URL: its 1.81 parser
  // trips an assertion on a scheme followed by a byte outside the grammar
  // ("http: x", "a:`", "a:[", "a:\x80"). Whatever else comes back as it is,
  // as Boost.URL's refusal would have it.
  if (!authorityForm(redirect) || redirect.find_first_not_of(kURLChars) != std::string_view::npos) {
    return std::string(redirect);
  }
  auto u = boost::urls::parse_uri_reference(redirect);
  if (!u || !u->has_authority()) return std::string(redirect);
  std::string host = u->host_address();
  if (host.empty()) return std::string(redirect);
  return host;
}

}  // namespace brelt::captive
