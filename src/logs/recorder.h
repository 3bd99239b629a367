// Recorder: the journal front every other module holds.
//
// A Recorder is a cheap, copyable handle. A default-constructed one is
// absent: the service keeps no journal, and every operation does nothing and
// reports success, zero or an empty Status. So callers never test for a
// journal before recording:
//
//   logs::Recorder rec = ...;            // maybe absent
//   if (auto st = rec.Record(ev); !st.has_value()) log.warn(...);
//
// NewRecorder builds a present one: a Redactor with the given secrets, the
// Spool on the journal folder, a Folder in front of that spool for events
// that anyone may cause (RecordFolded), and optionally a Shipper made on
// that spool.
//
// THREAD-SAFETY: all methods may be called from any thread; copies share one
// journal.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/ticker.h"
#include "logs/event.h"
#include "logs/fold.h"
#include "logs/instant.h"
#include "logs/redactor.h"
#include "logs/shipper.h"
#include "logs/spool.h"

namespace brelt::logs {

// The journal's health, as the logs-status route reports it.
struct Status {
  Instant LastEvent;    // latest change of a journal file; zero when none
  Instant LastShipped;  // last successful shipment; zero without shipping
  int64_t Pending = 0;  // files not yet shipped in their present size
  bool ShipConfig = false;
  bool Stale = false;  // shipping configured, and never or over 26 h ago

  // {"last_event","last_shipped","pending_files","ship_configured","stale"}
  void write(json::Writer& w) const;
};

// Shipping is stale once the last shipment lies more than this far back.
inline constexpr std::chrono::hours kStaleAfter{26};

// Makes the shipper of a new recorder on its spool; its error fails
// NewRecorder unchanged.
using ShipperFactory = std::function<Result<std::shared_ptr<Shipper>>(const std::shared_ptr<Spool>&)>;

class Recorder {
 public:
  // Absent.
  Recorder() = default;

  explicit operator bool() const { return state_ != nullptr; }

  void RegisterSecret(std::string_view text) const;
  ::brelt::Status Record(const logs::Event& ev) const;
  // Record for events that come without any credential (a refused unsigned
  // command): repeats within a minute are folded into one line with their
  // count (logs/fold.h). Nothing the operator signed ever comes here.
  ::brelt::Status RecordFolded(const logs::Event& ev) const;
  // The folded lines of a window that has ended; FlushFolds writes those of
  // the open window too (the service stops).
  ::brelt::Status FlushDueFolds() const;
  ::brelt::Status FlushFolds() const;
  // When the open folding window ends; none while none is open.
  std::optional<TickerClock::TimePoint> NextFoldDue() const;
  // Record(New(kind, msg)).
  ::brelt::Status Event(std::string kind, std::string msg) const;
  // The shipper's pass; (0, success) without a shipper.
  Outcome ShipNow(const Context& ctx) const;
  // The spool's rotation; then, with a shipper, its forgetMissing, whose error
  // comes back together with the count removed.
  Outcome Rotate(const Instant& now, std::chrono::nanoseconds keep) const;
  Result<logs::Status> Status(const Instant& now) const;

  // The journal's parts; null when absent.
  std::shared_ptr<Spool> spool() const;
  std::shared_ptr<Shipper> shipper() const;

 private:
  struct State {
    std::shared_ptr<Redactor> red;
    std::shared_ptr<Spool> spool;
    std::shared_ptr<Folder> fold;
    std::shared_ptr<Shipper> ship;
  };
  friend Result<Recorder> NewRecorder(const std::filesystem::path&, std::span<const std::string>,
                                      const ShipperFactory&, TickerClock&);

  std::shared_ptr<const State> state_;
};

// A present recorder on `dir`, with `secrets` registered in order. Errors of
// NewSpool and of `shipping` are returned unchanged. Without `shipping` the
// journal is only kept locally. `foldClock` times the folding windows (tests
// move one by hand).
Result<Recorder> NewRecorder(const std::filesystem::path& dir, std::span<const std::string> secrets,
                             const ShipperFactory& shipping = {}, TickerClock& foldClock = SteadyTickerClock());

}  // namespace brelt::logs
