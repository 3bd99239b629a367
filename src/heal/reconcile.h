// The watchdog's reconcile pass and the rule for removing the lock.
//
// A pass checks and repairs three things through the OS seam, always in this
// order and each regardless of how the earlier ones went: the lock is in
// place ("lock"), Happ's tunnel is up ("tunnel": a closed Happ is started, one
// that runs without a tunnel is started again), and Happ's routing mode is
// the wanted one ("routing", only when a mode is wanted). An operation the
// seam does not provide here (ErrNotImplemented, also wrapped) gates its step
// instead of failing it. Every repair and failure is logged, with lines that
// begin "сторож: ". No state is kept between passes.
//
// A pass whose context ends while it runs is cut short: a step that then
// fails logs no warning (the failure is the cancellation's), and the pass
// says so (`cancelled`), so that nobody journals it as a failure.
//
// Removing the lock is never done on the strength of the local token: only a
// process with administrator rights may (AuthorizeRemoval). What the watchdog
// makes of an administrator's removal is in heal/removal.h.
//
// THREAD-SAFETY: Reconcile and AuthorizeRemoval keep no state of their own;
// passes may run at the same time, each with its own results, as the seam
// allows. Notes may be shared by passes on several threads.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "oslayer/os.h"

namespace brelt::heal {

inline const Error ErrNotElevated{Error::Sentinel,
    "снятие защиты требует прав администратора (запустите брельт от имени администратора); по локальному токену не делается"};

// The outcome of one step. At most one of Changed, Gated and Err is set; none
// means the state was found in order.
struct StepResult {
  std::string Name;  // "lock", "tunnel" or "routing"
  bool Changed = false;
  bool Gated = false;
  std::optional<Error> Err;
  // What a step that changed something did, in the user's words ("Happ был
  // закрыт — запущен"); empty when there is nothing to add to "changed".
  std::string Detail;
};

struct Pass {
  std::vector<StepResult> steps;  // in the order run
  bool changed = false;           // some step Changed
  bool failed = false;            // some step has Err
  bool cancelled = false;         // failed, and the context had ended: cut short

  // Worth one "heal" event in the journal: something was repaired or failed,
  // and the pass was not cut short.
  bool journaled() const { return !cancelled && (changed || failed); }
};

// What passes remember of each other: the standing line of each step (a
// gated step, a removal honoured), so that such a line is logged when it
// first appears or changes, not at every pass of the watchdog.
class Notes {
 public:
  // Records `line` ("" for nothing standing) for `step`; true when it
  // differs from what stood before.
  bool Change(std::string_view step, std::string_view line);

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> lines_;
};

// What passes told Happ. Happ does not report its routing mode back, so
// without this every pass would send the wanted mode again (and Happ would
// take it again every 30 seconds); with it the mode goes once to each run of
// Happ, and again when the wanted mode changes.
class RoutingMemo {
 public:
  // Whether `mode` was sent to the run of Happ `instance` (never for an
  // unknown run, "").
  bool Told(std::string_view instance, std::string_view mode);
  void Remember(std::string_view instance, std::string_view mode);

 private:
  std::mutex mu_;
  std::string instance_;
  std::string mode_;
};

struct Options {
  // Null: every standing line is logged (a one-off pass).
  Notes* notes = nullptr;
  // Asked when the lock is found off: true leaves it off (an administrator
  // removed it, heal/removal.h). Empty: the lock is always put back.
  std::function<bool()> removalHeld;
  // Null: the mode is sent whenever Happ does not report the wanted one.
  RoutingMemo* routing = nullptr;
};

// `wantRouting` empty: routing is not watched and the pass has two steps.
Pass Reconcile(const Context& ctx, oslayer::OS& os, std::string_view wantRouting, const log::Logger& log,
               const Options& opts = {});

// Succeeds only when the process runs with administrator rights; an error of
// the seam's check comes back unchanged, no rights give ErrNotElevated.
::brelt::Status AuthorizeRemoval(const Context& ctx, oslayer::OS& os);

}  // namespace brelt::heal
