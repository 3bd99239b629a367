/*
 * Runs reconcile passes that share the notes, the routing memo and the removal mark held here, so
 * one pass knows what earlier ones did.
 */
#include "heal/watchdog.h"

namespace brelt::heal {

Watchdog::Watchdog(oslayer::OS& os, std::string wantRouting, log::Logger log, RemovalMark mark)
    : os_(os), wantRouting_(std::move(wantRouting)), log_(std::move(log)), mark_(std::move(mark)) {}

Pass Watchdog::Run(const Context& ctx) {
  Options opts{.notes = &notes_, .removalHeld = [this] { return mark_.Held(); }, .routing = &routing_};
  return Reconcile(ctx, os_, wantRouting_, log_, opts);
}

}  // namespace brelt::heal
