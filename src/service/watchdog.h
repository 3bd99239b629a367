// The watchdog inside the service (HealOnce, healLoop), the route that runs a
// pass on demand, and the privileged route, which may re-apply the lock but
// never removes it on the strength of the local token. Every pass is kept as
// the state routes' latest look at the lock and Happ (service/readings.h).
//
// THREAD-SAFETY: the loop and the routes may run passes at once; a pass keeps
// no state here (the seam is stateless, the readings lock).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "heal/loop.h"
#include "heal/reconcile.h"
#include "http/request.h"
#include "http/response.h"
#include "oslayer/os.h"
#include "service/readings.h"
#include "service/reply.h"
#include "service/route.h"

namespace brelt::service {

// The "op" of the privileged route's body; none when the body is no JSON
// object. A JSON null counts as an object without keys.
std::optional<std::string> DecodePrivilegedOp(std::string_view body);

// "changed", "failed" and "steps" of a pass, as members of the object being
// written: the heal route's reply, and the status route's "watchdog".
void writePassMembers(json::Writer& jw, const heal::Pass& pass);

class Watchdog {
 public:
  static constexpr std::chrono::seconds kHealPeriod{30};

  // `routing`: the mode the watchdog keeps ("split", "full"); empty when
  // routing is not watched. `readings` must outlive the part.
  Watchdog(std::shared_ptr<oslayer::OS> seam, std::string routing, log::Logger log, EventLog events,
           Readings& readings)
      : priv_(std::move(seam)),
        routing_(std::move(routing)),
        log_(std::move(log)),
        events_(std::move(events)),
        readings_(readings) {}

  // POST privileged and heal, behind the token.
  void registerHeal(RouteTable& t);

  // One watchdog pass over the seam with the wanted routing; a pass that
  // changed or failed something leaves one "heal" event in the journal.
  // Either pass is handed to the readings.
  heal::Pass HealOnce(const Context& ctx) const;
  // HealOnce at once, then every kHealPeriod of `clock`, until `run` ends.
  // Blocks the calling thread.
  void healLoop(const Context& run, heal::LoopClock& clock = heal::SteadyLoopClock()) const;

  http::Response handleHeal(const http::Request& req) const;
  // Reads at most 4096 bytes: {"op": "apply-lock"} re-applies the lock;
  // "remove-lock" is always refused here.
  http::Response handlePrivileged(const http::Request& req) const;

 private:
  std::shared_ptr<oslayer::OS> priv_;
  std::string routing_;
  log::Logger log_;
  EventLog events_;
  Readings& readings_;
};

}  // namespace brelt::service
