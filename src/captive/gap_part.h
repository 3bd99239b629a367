// The hotel Wi-Fi feature of the local service: check for a captive portal,
// open the narrow gap through the lock so that the user can log in, and close
// it again. The part holds the gap state; the service routes three requests
// to it (all behind the bearer token, none reading a body) and writes each
// Reply with its JSON writer:
//
//   GET  /api/v1/captive        handleCaptive
//   POST /api/v1/captive/open   handleCaptiveOpen
//   POST /api/v1/captive/close  handleCaptiveClose
//
// Every doubtful case keeps the full lock: an unclear network, a probe that
// fails or a gap that cannot be built narrowly never opens anything. Each
// change of the gap is written to the journal (kind "network").
//
// A gap never outlives its time limit (10 minutes unless the service says
// otherwise): expiryLoop, one of the service's background activities,
// re-applies the full lock when it is up. Every reply says whether a gap is
// open after the request and, when one is, until when. Before a gap is
// applied, a small state file in the per-user folder records it; the file
// goes when the full lock is back. A start that finds the file (the earlier
// run crashed or was killed with a gap open) closes that gap at once, so no
// gap stays open because nobody remembers it.
//
// THREAD-SAFETY: handlers and expiryLoop may run concurrently. The gap state
// (and its file) is read and written only under mu_; seam calls are made
// outside it, so of two overlapping requests the later writer of the state
// wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/ticker.h"
#include "captive/gap.h"
#include "captive/probe.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/recorder.h"
#include "oslayer/os.h"

namespace brelt::captive {

inline constexpr std::chrono::minutes kDefaultGapLimit{10};

// The state file's name in the per-user folder.
inline constexpr std::string_view kGapStateFile = "captive-gap.json";

// The routes' replies below 400:
// {"decision","reason","portal"?,"gap_open","until"?,"allowed"?}.
struct captiveResponse {
  std::string Decision;
  std::string Reason;
  std::string Portal;                // left out when empty
  bool GapOpen = false;
  std::string Until;                 // when the open gap closes by itself; left out when empty
  std::vector<std::string> Allowed;  // left out when empty

  void write(json::Writer& w) const;
};

// What a route answers: the status and either the response or
// {"error": Error, extra members in order, "gap_open", "until"?}.
struct Reply {
  int Status = 200;
  std::optional<captiveResponse> Body;
  std::string Error;
  std::vector<std::pair<std::string, std::string>> Extra;
  bool GapOpen = false;
  std::string Until;

  void write(json::Writer& w) const;
};

// The prefixes' addresses as texts, without the length.
std::vector<std::string> allowedStrings(std::span<const Prefix> prefixes);

struct GapOptions {
  // How long a gap stays open at most; zero or less: kDefaultGapLimit.
  std::chrono::nanoseconds Limit = kDefaultGapLimit;
  // The state file; empty: nothing is kept across runs.
  std::filesystem::path StatePath{};
  // What the limit is measured and waited on with; null: the steady clock.
  TickerClock* Clock = nullptr;
  // The wall clock that replies name the limit's end in; empty: Instant::Now.
  std::function<logs::Instant()> Wall{};
};

class GapPart {
 public:
  // `os` is required; an absent `rec` journals nothing. A state file left by
  // an earlier run makes its gap one that is due to close at once.
  GapPart(std::shared_ptr<oslayer::OS> os, logs::Recorder rec, log::Logger logger = log::Logger(),
          GapOptions options = {});

  Reply handleCaptive(const Context& ctx);
  Reply handleCaptiveOpen(const Context& ctx);
  Reply handleCaptiveClose(const Context& ctx);

  // Closes each gap when its time is up (and an earlier run's at once),
  // until `run` ends. A failed re-application of the lock is tried again
  // after kRetry; a seam that has no such operation is not asked again.
  void expiryLoop(const Context& run);

  static constexpr std::chrono::seconds kRetry{30};

 private:
  struct captiveState {
    bool open = false;
    std::string portal{};      // the host the gap was opened for
    logs::Instant until{};     // what replies name as the end of the gap
    TickerClock::TimePoint due{};  // when expiryLoop next tries to close it
    uint64_t generation = 0;   // which opening this is
    bool earlierRun = false;   // found in the state file at start
    bool stuck = false;        // the seam cannot re-apply the lock
  };
  // The probe, its reading and the decision; a failed probe or an unreadable
  // output is "unknown" with the cause kept in err.
  struct detection {
    Detection det;
    std::optional<brelt::Error> err;
    std::string gateway;
    std::vector<std::string> portalIPs;
  };

  detection captiveDetect(const Context& ctx);
  captiveState readState();
  // Marks the gap closed and removes the state file; under mu_.
  void closeLocked();
  // Wakes expiryLoop to look at a changed state; under mu_.
  void wakeLocked();
  Status saveState(const std::string& portal, const logs::Instant& until);
  void closeWhenDue(const Context& ctx);
  Reply refusal(const captiveState& s, int status, std::string message,
                std::vector<std::pair<std::string, std::string>> extra = {}, std::string_view which = "прежняя щель");
  void recordEvent(const logs::Event& ev) const;

  std::shared_ptr<oslayer::OS> os_;
  logs::Recorder rec_;
  log::Logger log_;
  std::chrono::nanoseconds limit_;
  std::filesystem::path statePath_;
  TickerClock* clock_;
  std::function<logs::Instant()> wall_;

  std::mutex mu_;
  captiveState state_;
  uint64_t generations_ = 0;
  CancelSource* wake_ = nullptr;  // the wait of expiryLoop, while it waits
};

}  // namespace brelt::captive
