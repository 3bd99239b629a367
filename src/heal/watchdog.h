// The watchdog as `brelt serve` runs it: reconcile passes over the seam that
// remember each other, so that a standing state (a gated step, a removal
// honoured) is logged when it first appears or changes and not every 30
// seconds, that send Happ the routing mode once per run of Happ rather than
// at every pass (Happ does not tell its mode), and that leave the lock off
// while an administrator's removal stands (heal/removal.h).
//
// THREAD-SAFETY: Run may be called from several threads at once (the loop
// and the heal route); the passes share only the notes, which lock.
#pragma once

#include <string>

#include "base/context.h"
#include "base/log.h"
#include "heal/reconcile.h"
#include "heal/removal.h"
#include "oslayer/os.h"

namespace brelt::heal {

class Watchdog {
 public:
  // `os` must outlive the watchdog.
  Watchdog(oslayer::OS& os, std::string wantRouting, log::Logger log, RemovalMark mark = RemovalMark::Default());
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  Pass Run(const Context& ctx);

 private:
  oslayer::OS& os_;
  std::string wantRouting_;
  log::Logger log_;
  RemovalMark mark_;
  Notes notes_;
  RoutingMemo routing_;
};

}  // namespace brelt::heal
