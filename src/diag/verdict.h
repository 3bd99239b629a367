// One line of the diagnostics page and the sum of a page's lines.
//
// Every check ends in a Verdict: a level the page ranks ("ok" best, then
// "unchecked", "warn", "bad"), what was seen, and for a check that could not
// be made, the gate: what is needed before it can be.
//
// THREAD-SAFETY: every function of this module is pure and its tables are
// constants, so request threads may call them all at once.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace brelt::diag {

// Declared from best to worst, so levels compare by rank.
enum class Level : uint8_t { Ok, Unchecked, Warn, Bad };

// "ok", "unchecked", "warn", "bad".
std::string_view LevelText(Level level);

struct Verdict {
  std::string ID;     // "ip", "dns", "webrtc", "ipv6", "latency", "speed", "selftest"
  std::string Title;  // as the user reads it
  diag::Level Level = diag::Level::Unchecked;
  std::string Detail;  // what was seen
  std::string Gate;    // for an unchecked verdict: what the check waits for

  // Keys "id", "title", "level", "detail", and "gate" when it is not empty.
  void write(json::Writer& w) const;

  bool operator==(const Verdict&) const = default;
};

// Checks whose verdicts this module makes, and their titles.
inline constexpr std::string_view kIDDNS = "dns";
inline constexpr std::string_view kIDWebRTC = "webrtc";
inline constexpr std::string_view kIDLatency = "latency";
inline constexpr std::string_view kIDSelfTest = "selftest";
inline constexpr std::string_view kTitleDNS = "DNS идёт только через разрешённые резолверы";
inline constexpr std::string_view kTitleWebRTC = "WebRTC не раскрывает реальный адрес";
inline constexpr std::string_view kTitleLatency = "Задержка до вашего сервера";
inline constexpr std::string_view kTitleSelfTest = "Полная самопроверка защиты";

// What a page of verdicts adds up to.
struct Summary {
  Level Overall = Level::Ok;              // the worst level present; "ok" for no verdicts
  std::map<std::string, int64_t> Counts;  // level text → verdicts with it; only levels present

  // Counts as one JSON object, keys in byte order.
  void writeCounts(json::Writer& w) const;
};

Summary Summarize(std::span<const Verdict> verdicts);

}  // namespace brelt::diag
