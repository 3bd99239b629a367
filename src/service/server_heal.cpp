// The watchdog inside the service (HealOnce, healLoop), the route that runs a
// pass on demand, and the privileged route, which may re-apply the lock but
// never removes it on the strength of the local token.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/json.h"
#include "base/ticker.h"
#include "heal/loop.h"
#include "heal/reconcile.h"
#include "logs/event.h"
#include "service/server.h"

namespace brelt::service {
namespace {

constexpr std::size_t kPrivilegedBodyLimit = 4096;

// Used for both the log warning and the journal event; the HTTP reply has its own, longer text.
constexpr std::string_view kRemovalRefused = "отклонено снятие защиты по токену (барьер Ф1)";

const char* boolText(bool b) { return b ? "true" : "false"; }

// The "op" of the privileged body; none when the body is no JSON object.
// A JSON null counts as an object without keys.
std::optional<std::string> decodeOp(std::string_view body) {
  // Callers must tell three results apart: none is a body that cannot be decoded, an empty string
  // is a body without an op (such as null or {}), and anything else is the op itself.
  auto v = json::Parse(body);
  if (!v.has_value()) return std::nullopt;
  std::string op;
  if (v->is_null()) return op;
  json::ObjectDecoder d(*v, json::Mode::Lenient);
  d.str("op", op);
  if (!d.finish().has_value()) return std::nullopt;
  return op;
}

void writeStep(json::Writer& jw, const heal::StepResult& step) {
  jw.beginObject().member("name", step.Name).member("changed", step.Changed).member("gated", step.Gated);
  // The "error" key appears only for a step that failed.
  if (step.Err) jw.member("error", step.Err->message());
  jw.endObject();
}

}  // namespace

heal::Pass Server::HealOnce(const Context& ctx) {
  heal::Pass pass = heal::Reconcile(ctx, *priv_, want_.Routing, log_);
  // A pass that found nothing to do leaves no event, so the periodic passes do not fill the
  // journal.
  if (pass.changed || pass.failed) {
    recordEvent(logs::New("heal", "проход самолечения")
                    .With("changed", boolText(pass.changed))
                    .With("failed", boolText(pass.failed)));
  }
  return pass;
}

// The returned Pass is dropped here; what the loop's passes did shows only through the journal
// event and the logger given to Reconcile.
void Server::healLoop(const Context& run, heal::LoopClock& clock) {
  RunTicker(run, kHealPeriod, [this](const Context& ctx) { HealOnce(ctx); }, clock);
}

// Answers 200 even when steps failed, so the client has to read "failed" and the steps' errors
// rather than the status.
void Server::handleHeal(const http::Request& req, http::Response& res) {
  heal::Pass pass = HealOnce(req.ctx);
  writeJSON(res, 200, [&pass](json::Writer& jw) {
    jw.beginObject().member("changed", pass.changed).member("failed", pass.failed).key("steps").beginArray();
    for (const heal::StepResult& step : pass.steps) writeStep(jw, step);
    jw.endArray().endObject();
  });
}

void Server::handlePrivileged(const http::Request& req, http::Response& res) {
  std::optional<std::string> op = decodeOp(req.ReadBody(kPrivilegedBodyLimit));
  if (!op) {
    writeError(res, 400, "тело не JSON");
    return;
  }
  // Matched by name before the general refusal below, so an attempt to remove the lock gets 403, a
  // warning and a journal event instead of a plain 400 for an unknown op.
  if (*op == "remove-lock") {
    log_.warn(kRemovalRefused, {{"remote", req.remote}});
    recordEvent(logs::New("lock", std::string(kRemovalRefused)));
    writeError(res, 403,
               "снятие защиты по локальному токену запрещено (барьер Ф1): запустите `brelt unprotect` с правами "
               "администратора");
    return;
  }
  if (op->empty()) {
    writeError(res, 400, "не указан op");
    return;
  }
  if (*op != "apply-lock") {
    writeError(res, 400, "неизвестный op: " + *op);
    return;
  }
  ::brelt::Status applied = priv_->ApplyLock(req.ctx);
  if (!applied.has_value()) {
    // A system without this part answers 501, and a call that was tried and failed answers 500, so
    // the client can tell them apart.
    if (applied.error().is(oslayer::ErrNotImplemented)) {
      writeError(res, 501, "привилегированная часть ещё не реализована (ОС-seam, приедет в M3)");
    } else {
      writeError(res, 500, "привилегированный вызов не удался");
    }
    return;
  }
  // Recorded only after ApplyLock succeeded; the failure branch has already returned.
  recordEvent(logs::New("lock", "замок переустановлен (apply-lock)"));
  writeJSON(res, 200, [](json::Writer& jw) { jw.beginObject().member("result", "ok").endObject(); });
}

}  // namespace brelt::service
