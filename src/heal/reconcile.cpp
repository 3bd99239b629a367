/*
 * Brings the machine back to the wanted state in one pass: each step looks at a state, returns
 * early when it is in order, and otherwise asks the OS seam to repair it. A step yields a result
 * for the caller and a standing line for the log; stand() handles the line before Reconcile moves
 * the result into the pass. Happ's state is read once, after the lock step, and serves both the
 * tunnel and the routing step. Notes and RoutingMemo carry what outlives a pass, each behind its
 * own mutex.
 */
#include "heal/reconcile.h"

#include <fmt/format.h>

namespace brelt::heal {

namespace {

using oslayer::ErrNotImplemented;
using oslayer::HappState;

constexpr std::string_view kLockGated = "сторож: замок — на этом компьютере брельт не ставит его сам";
constexpr std::string_view kRoutingGated = "сторож: маршрутизация — на этом компьютере брельт не восстанавливает её сам";
constexpr std::string_view kTunnelGated = "сторож: туннель лежит — поднять его на этой системе нечем";
constexpr std::string_view kLockHeld =
    "сторож: замок снят администратором (brelt unprotect) — не возвращаю до apply-lock, brelt heal или перезагрузки";

// A step's result and the line that stands for its state as long as that
// state lasts ("" when nothing stands).
struct Step {
  StepResult result;
  // A view without a copy: the steps put only string literals here, so it stays valid after the
  // step returns.
  std::string_view standing;
};

// A failure while the context has ended is the cancellation's: it is kept
// in the result but not logged.
StepResult failed(const Context& ctx, StepResult step, const Error& err, std::string_view warning,
                  const log::Logger& log) {
  step.Err = err;
  if (!ctx.done()) log.warn(warning, {log::Attr("err", err.message())});
  return step;
}

Step lockStep(const Context& ctx, oslayer::OS& os, const Options& opts, const log::Logger& log) {
  StepResult step;
  step.Name = "lock";
  Result<oslayer::LockState> lock = os.LockStatus(ctx);
  if (!lock.has_value()) {
    if (!lock.error().is(ErrNotImplemented)) {
      return {failed(ctx, step, lock.error(), "сторож: статус замка не прочитан", log), ""};
    }
    step.Gated = true;
    return {step, kLockGated};
  }
  if (lock->Enabled) return {step, ""};
  // Asked only once the lock is known to be off. A held removal sets none of Changed, Gated and
  // Err, so the pass counts the step as in order and just the standing line tells of it.
  if (opts.removalHeld && opts.removalHeld()) return {step, kLockHeld};
  ::brelt::Status applied = os.ApplyLock(ctx);
  if (!applied.has_value()) {
    if (!applied.error().is(ErrNotImplemented)) {
      return {failed(ctx, step, applied.error(), "сторож: замок пропал, вернуть НЕ удалось", log), ""};
    }
    step.Gated = true;
    return {step, ""};
  }
  step.Changed = true;
  log.warn("сторож: замок пропал — вернул");
  return {step, ""};
}

Step tunnelStep(const Context& ctx, oslayer::OS& os, const Result<HappState>& happ, const log::Logger& log) {
  StepResult step;
  step.Name = "tunnel";
  if (!happ.has_value()) {
    if (!happ.error().is(ErrNotImplemented)) {
      return {failed(ctx, step, happ.error(), "сторож: состояние Happ не прочитано", log), ""};
    }
    step.Gated = true;
    return {step, ""};
  }
  if (happ->Running && happ->Connected) return {step, ""};
  ::brelt::Status reconnected = os.Reconnect(ctx);
  if (!reconnected.has_value()) {
    if (!reconnected.error().is(ErrNotImplemented)) {
      // happ still holds the state from before Reconnect, so Running tells which of the two cases
      // failed.
      std::string_view warning =
          happ->Running ? "сторож: туннель поднять НЕ удалось" : "сторож: Happ закрыт, запустить НЕ удалось";
      return {failed(ctx, step, reconnected.error(), warning, log), ""};
    }
    step.Gated = true;
    return {step, kTunnelGated};
  }
  step.Changed = true;
  if (happ->Running) {
    step.Detail = "Happ работал без туннеля — перезапущен";
    log.warn("сторож: туннель лежал — перезапустил");
  } else {
    step.Detail = "Happ был закрыт — запущен";
    log.warn("сторож: Happ был закрыт — запустил");
  }
  return {step, ""};
}

// Uses the Happ state the tunnel step read; a failed read already stands as
// that step's error, so routing is then left alone.
Step routingStep(const Context& ctx, oslayer::OS& os, const Result<HappState>& happ, std::string_view want,
                 const log::Logger& log, RoutingMemo* memo) {
  StepResult step;
  step.Name = "routing";
  if (!happ.has_value()) {
    // With any other error no flag is set here, so one failed read counts as one failed step, not
    // two.
    step.Gated = happ.error().is(ErrNotImplemented);
    return {step, ""};
  }
  if (happ->Routing == want) return {step, ""};
  // A Happ that does not tell its mode has the one it was sent.
  if (happ->Routing.empty() && memo && memo->Told(happ->Instance, want)) return {step, ""};
  ::brelt::Status set = os.SetRouting(ctx, std::string(want));
  if (!set.has_value()) {
    if (!set.error().is(ErrNotImplemented)) {
      return {failed(ctx, step, set.error(), "сторож: маршрутизацию вернуть НЕ удалось", log), ""};
    }
    step.Gated = true;
    return {step, kRoutingGated};
  }
  step.Changed = true;
  // Remembered only after a successful send, so a failed one is tried again by the next pass.
  // Instance was read before the tunnel step: if that step started a run with another instance,
  // the next pass finds it untold.
  if (memo) memo->Remember(happ->Instance, want);
  if (happ->Routing.empty()) {
    step.Detail = fmt::format("режим «{}» отправлен в Happ", want);
    log.info("сторож: режим маршрутизации отправлен в Happ", {log::Attr("mode", want)});
  } else {
    log.warn("сторож: маршрутизация слетела — вернул", {log::Attr("mode", want)});
  }
  return {step, ""};
}

// Logs a step's standing line unless the notes hold it already; a step cut
// short tells nothing of the standing state.
void stand(const Context& ctx, const Step& step, const Options& opts, const log::Logger& log) {
  if (ctx.done() && step.result.Err) return;
  // Change also runs for an empty line, which wipes the old one: a gate that shows, goes and shows
  // again is logged twice, while one that shows in two passes running is logged once. Without
  // notes nothing is compared and the line counts as news.
  bool news = opts.notes == nullptr || opts.notes->Change(step.result.Name, step.standing);
  if (news && !step.standing.empty()) log.info(step.standing);
}

}  // namespace

bool RoutingMemo::Told(std::string_view instance, std::string_view mode) {
  std::lock_guard lock(mu_);
  return !instance.empty() && instance == instance_ && mode == mode_;
}

void RoutingMemo::Remember(std::string_view instance, std::string_view mode) {
  std::lock_guard lock(mu_);
  // One pair is kept, the latest: when the same run is sent one mode, then another, Told answers
  // false for the first again.
  instance_ = std::string(instance);
  mode_ = std::string(mode);
}

bool Notes::Change(std::string_view step, std::string_view line) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(step);
  if (it == lines_.end()) {
    // A step first seen with nothing standing is no change and gets no entry; once an entry
    // exists, an empty line is stored over the old one.
    if (line.empty()) return false;
    lines_.emplace(std::string(step), std::string(line));
    return true;
  }
  if (it->second == line) return false;
  it->second = std::string(line);
  return true;
}

Pass Reconcile(const Context& ctx, oslayer::OS& os, std::string_view wantRouting, const log::Logger& log,
               const Options& opts) {
  std::vector<Step> steps;
  steps.push_back(lockStep(ctx, os, opts, log));
  stand(ctx, steps.back(), opts, log);
  Result<HappState> happ = os.Status(ctx);
  steps.push_back(tunnelStep(ctx, os, happ, log));
  stand(ctx, steps.back(), opts, log);
  if (!wantRouting.empty()) {
    steps.push_back(routingStep(ctx, os, happ, wantRouting, log, opts.routing));
    stand(ctx, steps.back(), opts, log);
  }
  Pass pass;
  for (Step& s : steps) {
    pass.changed = pass.changed || s.result.Changed;
    pass.failed = pass.failed || s.result.Err.has_value();
    pass.steps.push_back(std::move(s.result));
  }
  // An ended context alone does not cancel: a pass whose steps all succeeded is still journaled if
  // it changed something.
  pass.cancelled = pass.failed && ctx.done();
  return pass;
}

::brelt::Status AuthorizeRemoval(const Context& ctx, oslayer::OS& os) {
  BRELT_ASSIGN_OR_RETURN(bool elevated, os.IsElevated(ctx));
  if (!elevated) return Fail(ErrNotElevated);
  return Ok();
}

}  // namespace brelt::heal
