/*
 * Gathers what is known about the desktop: each kind of state has its own Observed, whose reading
 * calls the OS seam and parses the raw output on that kind's own thread. Prime starts the first
 * readings, and PassDone repeats those a watchdog repair may have made wrong. The last watchdog
 * pass is kept apart from the readings, under its own mutex.
 */
#include "service/readings.h"

#include <utility>

#include "parse/external_ip.h"
#include "service/desktop_read.h"

namespace brelt::service {
namespace {

// A reading of the desktop is never allowed to hang: a stuck tool is cut off
// here and its reading kept as a failure.
constexpr auto kReadTimeout = std::chrono::seconds(60);
// Bounds a single connect; the attempts together still run under the whole reading's limit.
constexpr auto kLatencyAttemptTimeout = std::chrono::seconds(2);

ServerReading readServer(oslayer::OS& os, const DialFunc& dial, const Context& ctx) {
  ServerReading out;
  out.conf = ReadSeam(os.ClientConf(ctx), [](const std::string& text) { return parse::ParseClientConf(text); });
  // Without a parsed configuration there is no address to dial, so the reading ends here with no
  // samples.
  if (!out.conf.has_value()) return out;
  // One after another: connects at once would measure each other.
  out.attempts = Readings::kLatencyAttempts;
  // `attempts` keeps the full count even when the context ends early or a connect fails: with two
  // successes, samplesMs holds two values beside the full number of attempts.
  for (int i = 0; i < out.attempts && !ctx.done(); ++i) {
    std::optional<int64_t> ms =
        timedConnect(dial, ctx.withTimeout(kLatencyAttemptTimeout), out.conf->ServerIP, out.conf->EntryPort);
    // Tests for presence, not for the value, so a connect measured as 0 ms still counts as a
    // sample.
    if (ms) out.samplesMs.push_back(*ms);
  }
  return out;
}

}  // namespace

// Every closure shares ownership of the seam, so it lives as long as the readings do. The clock is
// copied into each Observed and moved into clock_ last; members initialise in declaration order,
// so clock_ must stay declared after them.
Readings::Readings(std::shared_ptr<oslayer::OS> seam, DialFunc dial, SteadyClock clock)
    : protect([seam](const Context& ctx) {
                return ReadSeam(seam->ProtectStatus(ctx),
                                [](const std::string& raw) { return parse::ParseProtectStatus(raw); });
              },
              clock, kReadTimeout),
      external([seam](const Context& ctx) {
                 return ReadSeam(seam->ExternalIP(ctx), [](const std::string& raw) { return parse::ParseExternalIP(raw); });
               },
               clock, kReadTimeout),
      server([seam, dial](const Context& ctx) { return readServer(*seam, dial, ctx); }, clock, kReadTimeout),
      key([seam](const Context& ctx) {
            return ReadSeam(seam->Subscription(ctx), [](const std::string& raw) { return parse::ParseSubscription(raw); });
          },
          clock, kReadTimeout),
      dns([seam](const Context& ctx) {
            return ReadSeam(seam->DNSProbe(ctx), [](const std::string& raw) { return diag::ParseDNSProbe(raw); });
          },
          clock, kReadTimeout),
      ipv6([seam](const Context& ctx) {
             return ReadSeam(seam->IPv6Exposure(ctx), [](const std::string& raw) { return diag::ParseIPv6Exposure(raw); });
           },
           clock, kReadTimeout),
      selftest([seam](const Context& ctx) {
                 return ReadSeam(seam->SelfTest(ctx), [](const oslayer::SelfTestRun& run) {
                   return parse::ParseSelfTest(run.Output, run.ExitCode);
                 });
               },
               clock, kSelfTestTimeout),
      clock_(std::move(clock)) {}

// The self-test is left out and so is not started here. Calling this again does nothing for a kind
// that already has a reading, even an old one.
void Readings::Prime() {
  protect.Begin(Want::Latest);
  external.Begin(Want::Latest);
  server.Begin(Want::Latest);
  key.Begin(Want::Latest);
  dns.Begin(Want::Latest);
  ipv6.Begin(Want::Latest);
}

void Readings::PassDone(const heal::Pass& pass) {
  // A pass cut short says nothing about the desktop.
  if (pass.cancelled) return;
  {
    // The pass and its moment change together, so LastPass cannot pair one pass with another's
    // age. The lock is released before the refreshes, which may join a finished worker thread.
    std::lock_guard lock(passMu_);
    pass_ = pass;
    passAt_ = clock_();
  }
  // A pass that changed nothing is still recorded, but the kept readings remain valid.
  if (!pass.changed) return;
  protect.Refresh();
  external.Refresh();
  server.Refresh();
  ipv6.Refresh();
}

// Returns a copy with its age at the time of the call; empty until a pass has finished without
// being cancelled.
std::optional<PassSeen> Readings::LastPass() const {
  std::lock_guard lock(passMu_);
  if (!pass_) return std::nullopt;
  return PassSeen{*pass_, clock_() - passAt_};
}

}  // namespace brelt::service
