// What the service keeps of the desktop's state for the state and
// diagnostics routes: the latest reading of each kind (the protection status,
// the external address, the server from vpn.conf with the delay to it, the
// user's key, the DNS probe, the IPv6 exposure, the self-test's last run)
// and the watchdog's last pass, each with its age (service/observed.h).
//
// Each kind is read through the seam and parsed in one place; a failure is a
// reading too, kept with its error (a parse failure wraps
// ErrUnexpectedFormat), so the routes answer it as they would a fresh one.
//
// THREAD-SAFETY: every member may be used from any thread; each kind has its
// own lock, the watchdog's pass another. The destructor stops the running
// readings and waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "diag/dns.h"
#include "diag/ipv6.h"
#include "heal/reconcile.h"
#include "oslayer/os.h"
#include "parse/client_conf.h"
#include "parse/protect_status.h"
#include "parse/selftest.h"
#include "parse/subscription.h"
#include "service/observed.h"
#include "service/desktop_parts.h"
#include "service/desktop_read.h"

namespace brelt::service {

// The client's server from vpn.conf and the delay to it.
struct ServerReading {
  Result<parse::ClientConf> conf = Fail(ErrUnexpectedFormat);
  std::vector<int64_t> samplesMs;  // connect times of the attempts that answered
  int attempts = 0;                // none when the server is unknown
};

// The watchdog's last pass and how long ago it ended.
struct PassSeen {
  heal::Pass pass;
  Age age;
};

class Readings {
 public:
  // Five connects to the server per delay reading.
  static constexpr int kLatencyAttempts = 5;

  Readings(std::shared_ptr<oslayer::OS> seam, DialFunc dial, SteadyClock clock);

  Observed<Result<parse::ProtectStatus>> protect;
  Observed<Result<std::string>> external;  // the address the world sees, canonical
  Observed<ServerReading> server;
  Observed<Result<parse::Subscription>> key;
  Observed<Result<diag::DNSProbe>> dns;
  Observed<Result<diag::IPv6Exposure>> ipv6;  // global IPv6 outside the tunnel, and the lock's block
  Observed<Result<parse::SelfTest>> selftest;  // at most one run at a time, never shared

  // Starts, in the background, the readings the window asks for when it
  // opens, so that the first window finds them.
  void Prime();

  // A pass of the watchdog. One that repaired something reads again what the
  // repair may have changed: the protection, the address, the server.
  void PassDone(const heal::Pass& pass);
  std::optional<PassSeen> LastPass() const;

  // The lock was put back by other means than the watchdog; with it the
  // lock's IPv6 block may have come back.
  void LockChanged() {
    protect.Refresh();
    ipv6.Refresh();
  }

 private:
  SteadyClock clock_;
  mutable std::mutex passMu_;
  std::optional<heal::Pass> pass_;
  std::chrono::steady_clock::time_point passAt_;
};

}  // namespace brelt::service
