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
// THREAD-SAFETY: handlers may run concurrently. The gap state is read and
// written only under mu_; seam calls are made outside it, so of two
// overlapping requests the later writer of the state wins.
#pragma once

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
#include "captive/gap.h"
#include "captive/probe.h"
#include "logs/event.h"
#include "logs/recorder.h"
#include "oslayer/os.h"

namespace brelt::captive {

// The routes' replies below 400: {"decision","reason","portal"?,"gap_open","allowed"?}.
struct captiveResponse {
  std::string Decision;
  std::string Reason;
  std::string Portal;                // left out when empty
  bool GapOpen = false;
  std::vector<std::string> Allowed;  // left out when empty

  void write(json::Writer& w) const;
};

// What a route answers: the status and either the response or
// {"error": Error, extra members in order}.
struct Reply {
  int Status = 200;
  std::optional<captiveResponse> Body;
  std::string Error;
  std::vector<std::pair<std::string, std::string>> Extra;

  void write(json::Writer& w) const;
};

// The prefixes' addresses as texts, without the length.
std::vector<std::string> allowedStrings(std::span<const Prefix> prefixes);

class GapPart {
 public:
  // `os` is required; an absent `rec` journals nothing.
  GapPart(std::shared_ptr<oslayer::OS> os, logs::Recorder rec, log::Logger logger = log::Logger());

  Reply handleCaptive(const Context& ctx);
  Reply handleCaptiveOpen(const Context& ctx);
  Reply handleCaptiveClose(const Context& ctx);

 private:
  struct captiveState {
    bool open = false;
    std::string portal;  // the host the gap was opened for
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
  void closeGapState();
  void recordEvent(const logs::Event& ev) const;

  std::shared_ptr<oslayer::OS> os_;
  logs::Recorder rec_;
  log::Logger log_;

  std::mutex mu_;
  captiveState state_;
};

}  // namespace brelt::captive
