// The captive probe: the text the seam's CaptiveProbe prints ("CAPTIVE-ПРОБА
// v1") and the decision over it — open network, captive portal, or unclear.
// Whatever is not clearly open or clearly a portal is "unknown", for which no
// gap is ever built (fail-closed).
//
// The probe text, one item per line (lines trimmed, empty ones skipped):
//
//   CAPTIVE-ПРОБА v1 код=302
//   редирект http://portal.example:8080/login
//   шлюз 192.168.1.1
//   портал-ip 203.0.113.7
//   портал-ip 203.0.113.8
//
// THREAD-SAFETY: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelt::captive {

struct Probe {
  int Code = 0;                        // the HTTP status the probe received, 0..599
  std::string Redirect;                // where the probe was redirected; may be empty
  std::string Gateway;                 // the local gateway as written; may be empty
  std::vector<std::string> PortalIPs;  // as written, in order, repeats kept
};

// The probe text; the first bad line decides the error ("проба captive: …").
Result<Probe> ParseProbe(std::string_view text);

enum class Decision { Open, Captive, Unknown };

// "open", "captive", "unknown".
std::string_view DecisionName(Decision d);

struct Detection {
  captive::Decision Decision = Decision::Unknown;
  std::string Reason;
  std::string Portal;  // the portal's host; may be empty
};

// 204 without redirect is open; 511, or a 3xx with a redirect, is a portal;
// anything else is unknown.
Detection Detect(int code, std::string_view redirect);

// The host name of a redirect URL (without port, without the brackets of an
// IPv6 literal); a redirect that is no URL with a host comes back unchanged.
std::string hostOf(std::string_view redirect);

}  // namespace brelt::captive
