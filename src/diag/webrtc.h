// Whether the browser's WebRTC stack reveals an address other than the
// client's server: the ICE candidate lines the window's browser reports, the
// report itself as the window sends it, and the verdict over its candidates.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diag/verdict.h"

namespace brelt::diag {

// parseCandidate's refusals.
inline const Error ErrNotCandidate{Error::Sentinel, "не кандидат"};
inline const Error ErrIncompleteCandidate{Error::Sentinel, "кандидат неполный"};

struct Candidate {
  std::string Addr;  // connection address, lower case (an IP address or a ".local" name)
  std::string Type;  // "host", "srflx", "prflx" or "relay", as the line gives it
};

// One ICE candidate line ("candidate:…" with or without a leading "a=").
Result<Candidate> parseCandidate(std::string_view line);

// A ".local" name, or an IP address (IPv4-mapped counts as IPv4) that is
// private, loopback, link-local, unspecified or in 100.64.0.0/10.
bool isLocalAddr(std::string_view addr);

// Verdict "webrtc" over the reported candidate lines. Relay candidates are
// never leaks; any other candidate whose address is neither local nor
// `serverAddr` (exact text; empty matches nothing) is. Without STUN a clean
// report proves little and stays unchecked.
Verdict WebRTC(std::span<const std::string> candidates, bool stun, std::string_view serverAddr);

// The report the window's browser sends: {"candidates": [...], "stun": bool}.
struct WebRTCReport {
  std::vector<std::string> Candidates;
  bool Stun = false;
};

inline constexpr size_t kMaxReportBytes = 65536;
inline constexpr size_t kMaxCandidates = 64;
// A stored report counts for this long after its receipt (the end included).
inline constexpr std::chrono::seconds kReportFreshFor{600};

// Every refusal of a report, with the text its sender gets back.
inline const Error ErrBadReport{Error::Sentinel, "ждали {candidates:[...], stun:bool}"};

// A report body: a JSON object with no keys but "candidates" (key case
// ignored; missing means empty) and "stun" (missing means false), at most
// kMaxReportBytes long and holding at most kMaxCandidates lines. Every
// refusal is ErrBadReport.
Result<WebRTCReport> DecodeWebRTCReport(std::string_view body);

}  // namespace brelt::diag
