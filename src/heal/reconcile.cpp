#include "heal/reconcile.h"

namespace brelt::heal {

namespace {

using oslayer::ErrNotImplemented;
using oslayer::HappState;

log::Attr errAttr(const Error& e) { return log::Attr("err", e.message()); }

StepResult lockStep(const Context& ctx, oslayer::OS& os, const log::Logger& log) {
  StepResult step;
  step.Name = "lock";
  Result<oslayer::LockState> lock = os.LockStatus(ctx);
  if (!lock.has_value()) {
    if (lock.error().is(ErrNotImplemented)) {
      step.Gated = true;
      log.info("сторож: замок — живой гейт (seam не реализован здесь)");
    } else {
      step.Err = lock.error();
      log.warn("сторож: статус замка не прочитан", {errAttr(lock.error())});
    }
    return step;
  }
  if (lock->Enabled) return step;
  ::brelt::Status applied = os.ApplyLock(ctx);
  if (!applied.has_value()) {
    if (applied.error().is(ErrNotImplemented)) {
      step.Gated = true;
    } else {
      step.Err = applied.error();
      log.warn("сторож: замок пропал, вернуть НЕ удалось", {errAttr(applied.error())});
    }
    return step;
  }
  step.Changed = true;
  log.warn("сторож: замок пропал — вернул");
  return step;
}

StepResult tunnelStep(const Context& ctx, oslayer::OS& os, const Result<HappState>& happ, const log::Logger& log) {
  StepResult step;
  step.Name = "tunnel";
  if (!happ.has_value()) {
    if (happ.error().is(ErrNotImplemented)) {
      step.Gated = true;
    } else {
      step.Err = happ.error();
      log.warn("сторож: состояние Happ не прочитано", {errAttr(happ.error())});
    }
    return step;
  }
  if (happ->Running && happ->Connected) return step;
  ::brelt::Status reconnected = os.Reconnect(ctx);
  if (!reconnected.has_value()) {
    if (reconnected.error().is(ErrNotImplemented)) {
      step.Gated = true;
    } else {
      step.Err = reconnected.error();
      log.warn("сторож: туннель поднять НЕ удалось", {errAttr(reconnected.error())});
    }
    return step;
  }
  step.Changed = true;
  log.warn("сторож: туннель лежал — перезапустил");
  return step;
}

// Uses the Happ state the tunnel step read; a failed read already stands as
// that step's error, so routing is then left alone.
StepResult routingStep(const Context& ctx, oslayer::OS& os, const Result<HappState>& happ, std::string_view want,
                       const log::Logger& log) {
  StepResult step;
  step.Name = "routing";
  if (!happ.has_value()) {
    step.Gated = happ.error().is(ErrNotImplemented);
    return step;
  }
  if (happ->Routing == want) return step;
  ::brelt::Status set = os.SetRouting(ctx, std::string(want));
  if (!set.has_value()) {
    if (set.error().is(ErrNotImplemented)) {
      step.Gated = true;
      log.info("сторож: восстановление маршрутизации — живой гейт");
    } else {
      step.Err = set.error();
      log.warn("сторож: маршрутизацию вернуть НЕ удалось", {errAttr(set.error())});
    }
    return step;
  }
  step.Changed = true;
  log.warn("сторож: маршрутизация слетела — вернул", {log::Attr("mode", want)});
  return step;
}

}  // namespace

Pass Reconcile(const Context& ctx, oslayer::OS& os, std::string_view wantRouting, const log::Logger& log) {
  Pass pass;
  pass.steps.push_back(lockStep(ctx, os, log));
  Result<HappState> happ = os.Status(ctx);
  pass.steps.push_back(tunnelStep(ctx, os, happ, log));
  if (!wantRouting.empty()) pass.steps.push_back(routingStep(ctx, os, happ, wantRouting, log));
  for (const StepResult& step : pass.steps) {
    pass.changed = pass.changed || step.Changed;
    pass.failed = pass.failed || step.Err.has_value();
  }
  return pass;
}

::brelt::Status AuthorizeRemoval(const Context& ctx, oslayer::OS& os) {
  BRELT_ASSIGN_OR_RETURN(bool elevated, os.IsElevated(ctx));
  if (!elevated) return Fail(ErrNotElevated);
  return Ok();
}

}  // namespace brelt::heal
