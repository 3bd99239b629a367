// Shipper: where journal shipping attaches to the Recorder.
//
// The Recorder holds at most one Shipper and forwards to it: ShipNow →
// ShipPending, Rotate → forgetMissing after the local rotation, Status →
// LastShipped and PendingCount. The implementation that copies the journal
// files to the logs server lives beside this header; tests substitute their
// own.
//
// THREAD-SAFETY: implementations must allow every method from any thread
// (the journal loop ships while request threads read the status).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "logs/instant.h"
#include "logs/spool.h"

namespace brelt::logs {

class Shipper {
 public:
  virtual ~Shipper() = default;

  // Sends every journal file that is new or has grown; the count sent, or the
  // error that stopped the pass.
  virtual Outcome ShipPending(const Context& ctx) = 0;
  // Forgets files that rotation removed.
  virtual ::brelt::Status forgetMissing() = 0;
  // The last successful shipment; the zero instant before the first.
  virtual Instant LastShipped() = 0;
  // Journal files not yet shipped in their present size.
  virtual Result<int64_t> PendingCount() = 0;
  // The logs server's name as the user may read it; empty when unknown.
  virtual std::string Destination() const { return {}; }
};

}  // namespace brelt::logs
