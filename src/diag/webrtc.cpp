/*
 * Decodes a browser's WebRTC report and judges whether its candidate addresses reveal anything
 * beyond local addresses and the user's server. DecodeWebRTCReport bounds and parses the body;
 * WebRTC runs each line through parseCandidate and isLocalAddr and collects the rest as leaks. An
 * Ok verdict needs every line readable, at least one address that is not a relay's, and a STUN
 * request made.
 */
#include "diag/webrtc.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "diag/address.h"

namespace brelt::diag {
namespace {

// What the user can do when the browser's answer proves nothing.
constexpr std::string_view kWebRTCGate =
    "нажмите «Проверить сейчас» ещё раз; если это не поможет, откройте окно брельта в Chrome, Edge или Firefox";

Verdict webrtcVerdict(Level level, std::string detail) {
  Verdict v;
  v.ID = kIDWebRTC;
  v.Title = kTitleWebRTC;
  v.Level = level;
  v.Detail = std::move(detail);
  if (level == Level::Unchecked) v.Gate = kWebRTCGate;
  return v;
}

// Browsers may report an IPv6 address with a zone ("fe80::1%2"); the zone
// does not change what kind of address it is.
std::optional<IPAddr> parseZoned(std::string_view addr) {
  size_t pct = addr.find('%');
  if (pct == std::string_view::npos) return parseIP(addr);
  // An empty zone, as in "fe80::1%", is malformed.
  if (pct + 1 == addr.size()) return std::nullopt;
  std::optional<IPAddr> a = parseIP(addr.substr(0, pct));
  if (!a || addr.substr(0, pct).find(':') == std::string_view::npos) return std::nullopt;
  return a;
}

}  // namespace

Result<Candidate> parseCandidate(std::string_view line) {
  line = strings::TrimUnicodeSpace(line);
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return Fail(ErrNotCandidate);
  std::vector<std::string_view> f = strings::UnicodeFields(line);
  if (f.size() < 8 || f[6] != "typ") return Fail(ErrIncompleteCandidate);
  return Candidate{.Addr = strings::ToLowerAscii(f[4]), .Type = std::string(f[7])};
}

// Browsers may hide a local address behind an mDNS name ending in ".local". Any other text that
// does not parse as an address counts as not local, so WebRTC reports it as a leak unless it
// equals the server.
bool isLocalAddr(std::string_view addr) {
  if (addr.ends_with(".local")) return true;
  std::optional<IPAddr> a = parseZoned(addr);
  return a && isNonPublic(*a);
}

Verdict WebRTC(std::span<const std::string> candidates, bool stun, std::string_view serverAddr) {
  std::vector<std::string> leaks;
  int64_t seen = 0;
  bool unreadable = false;
  for (const std::string& line : candidates) {
    Result<Candidate> c = parseCandidate(line);
    if (!c.has_value()) {
      unreadable = true;
      continue;
    }
    // A relay candidate carries the address of the TURN server, not of the browser, so it is
    // neither a leak nor counted as seen.
    if (c->Type == "relay") continue;
    ++seen;
    // The comparison is by exact text against a lower-cased address, so serverAddr must come in
    // lower case and in the same spelling.
    bool isServer = !serverAddr.empty() && c->Addr == serverAddr;
    if (!isLocalAddr(c->Addr) && !isServer) leaks.push_back(c->Addr);
  }
  // A found leak is proof by itself, so it is reported before the reasons for doubt: unreadable
  // lines, no addresses, or no STUN request.
  if (!leaks.empty()) {
    std::sort(leaks.begin(), leaks.end());
    leaks.erase(std::unique(leaks.begin(), leaks.end()), leaks.end());
    return webrtcVerdict(Level::Bad, "браузер раскрыл адрес, который не принадлежит вашему серверу: " +
                                         strings::Join(leaks, ", "));
  }
  if (unreadable) return webrtcVerdict(Level::Unchecked, "часть адресов от браузера не удалось прочитать");
  if (seen == 0) return webrtcVerdict(Level::Unchecked, "браузер не вернул ни одного адреса");
  if (!stun) {
    return webrtcVerdict(Level::Unchecked,
                         "внешний (STUN) адрес не запрашивался — главный путь утечки не проверен");
  }
  return webrtcVerdict(Level::Ok, fmt::format("адресов от браузера: {}, реального публичного среди них нет", seen));
}

Result<WebRTCReport> DecodeWebRTCReport(std::string_view body) {
  // The size is checked before parsing, so an oversized body costs no parsing work. Every failure
  // in this function returns the same error.
  if (body.size() > kMaxReportBytes) return Fail(ErrBadReport);
  Result<boost::json::value> v = json::Parse(body);
  if (!v.has_value() || !v->is_object()) return Fail(ErrBadReport);
  WebRTCReport r;
  json::ObjectDecoder d(*v, json::Mode::Strict);
  d.strList("candidates", r.Candidates).boolean("stun", r.Stun);
  if (!d.finish().has_value() || r.Candidates.size() > kMaxCandidates) return Fail(ErrBadReport);
  return r;
}

}  // namespace brelt::diag
