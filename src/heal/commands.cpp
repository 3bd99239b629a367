#include "heal/commands.h"

#include <string>

#include <fmt/format.h>

#include "heal/reconcile.h"
#include "platform/paths.h"
#include "schema/client.h"

namespace brelt::heal {

namespace {

std::string stepLine(const StepResult& step) {
  if (step.Err) return fmt::format("  {}: ОШИБКА: {}\n", step.Name, step.Err->message());
  if (step.Gated) return fmt::format("  {}: живой гейт (seam здесь не реализован — проверка на Mac/Windows)\n", step.Name);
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
  for (const StepResult& step : pass.steps) out << stepLine(step);
  out.flush();
  if (pass.failed) return Fail(ErrStepsFailed);
  return Ok();
}

::brelt::Status RunUnprotect(oslayer::OS& os, std::ostream& out) {
  Context ctx = Context::Background();
  BRELT_TRY(AuthorizeRemoval(ctx, os));
  BRELT_TRY(os.RemoveLock(ctx));
  out << "защита снята\n";
  out.flush();
  return Ok();
}

}  // namespace brelt::heal
