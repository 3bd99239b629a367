#include "heal/commands.h"

#include <string>

#include <fmt/format.h>

#include "heal/reconcile.h"
#include "heal/removal.h"
#include "platform/paths.h"
#include "schema/client.h"

namespace brelt::heal {

namespace {

std::string stepLine(const StepResult& step) {
  if (step.Err) return fmt::format("  {}: ОШИБКА: {}\n", step.Name, step.Err->message());
  if (step.Gated) return fmt::format("  {}: пропущено — на этом компьютере брельт не делает этого сам\n", step.Name);
  if (step.Changed && !step.Detail.empty()) return fmt::format("  {}: исправлено ({})\n", step.Name, step.Detail);
  if (step.Changed) return fmt::format("  {}: исправлено\n", step.Name);
  return fmt::format("  {}: в порядке\n", step.Name);
}

}  // namespace

::brelt::Status RunHeal(std::string_view profilePath, oslayer::OS& os, std::ostream& out, const log::Logger& log) {
  std::string wantRouting;
  if (!profilePath.empty()) {
    BRELT_ASSIGN_OR_RETURN(schema::Client client, schema::Load(platform::Utf8ToPath(profilePath)));
    wantRouting = client.RoutingMode();
  }
  Pass pass = Reconcile(Context::Background(), os, wantRouting, log);
  const StepResult& lock = pass.steps.front();
  if (!lock.Err && !lock.Gated) ForgetRemoval(RemovalMark::Default(), log);
  for (const StepResult& step : pass.steps) out << stepLine(step);
  out.flush();
  if (pass.failed) return Fail(ErrStepsFailed);
  return Ok();
}

::brelt::Status RunUnprotect(oslayer::OS& os, std::ostream& out) {
  Context ctx = Context::Background();
  BRELT_TRY(AuthorizeRemoval(ctx, os));
  // The mark goes first: a watchdog pass between the two steps then finds
  // the lock still on, never a removal it was not told about.
  RemovalMark mark = RemovalMark::Default();
  if (auto marked = mark.Set(RemovalMark::Clock::now()); !marked.has_value()) {
    return FailWrap("защита не снята: отметку для сторожа записать не удалось", marked.error());
  }
  if (auto removed = os.RemoveLock(ctx); !removed.has_value()) {
    (void)mark.Clear();  // the lock stays; a leftover mark would only keep the watchdog from repairing it
    return removed;
  }
  out << "защита снята\n"
         "сторож не вернёт её до `brelt heal`, apply-lock или перезагрузки\n";
  out.flush();
  return Ok();
}

}  // namespace brelt::heal
