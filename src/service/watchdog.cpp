/*
 * Runs healing passes through heal::Watchdog, once on request or on a timer, and serves the heal
 * and privileged routes. Either way a pass takes the same course: run, then an event in the
 * journal if it calls for one, then hand-over to the readings that the status route draws on. The
 * privileged route carries out a single operation, putting the lock back, and after success tells
 * the readings that the lock has changed.
 */
#include "service/watchdog.h"

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/json.h"
#include "base/ticker.h"
#include "heal/loop.h"
#include "heal/reconcile.h"
#include "heal/removal.h"
#include "heal/watchdog.h"
#include "logs/event.h"

namespace brelt::service {
namespace {

constexpr std::size_t kPrivilegedBodyLimit = 4096;

constexpr std::string_view kRemovalRefused = "отклонено снятие защиты по токену (барьер Ф1)";

// Event fields are given as text; the JSON replies pass the same flags as booleans.
const char* boolText(bool b) { return b ? "true" : "false"; }

void writeStep(json::Writer& jw, const heal::StepResult& step) {
  jw.beginObject().member("name", step.Name).member("changed", step.Changed).member("gated", step.Gated);
  // Absent for a step without an error, so readers test for its presence.
  if (step.Err) jw.member("error", step.Err->message());
  jw.endObject();
}

// Asked of the privileged route where the seam cannot put the lock back.
constexpr std::string_view kApplyLockUnavailable =
    "на этом компьютере брельт пока не умеет ставить замок сам: включите защиту в программе защиты";

logs::Event passEvent(const heal::Pass& pass) {
  return logs::New("heal", "проход самолечения")
      .With("changed", boolText(pass.changed))
      .With("failed", boolText(pass.failed));
}

}  // namespace

void writePassMembers(json::Writer& jw, const heal::Pass& pass) {
  jw.member("changed", pass.changed).member("failed", pass.failed).key("steps").beginArray();
  for (const heal::StepResult& step : pass.steps) writeStep(jw, step);
  jw.endArray();
}

std::optional<std::string> DecodePrivilegedOp(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.has_value()) return std::nullopt;
  std::string op;
  // A null body gives an empty op, not nullopt, so the route answers that the op is missing
  // instead of that the body is no JSON.
  if (v->is_null()) return op;
  json::ObjectDecoder d(*v, json::Mode::Lenient);
  d.str("op", op);
  if (!d.finish().has_value()) return std::nullopt;
  return op;
}

void Watchdog::registerHeal(RouteTable& t) {
  t.push_back(
      {"POST", "/api/v1/privileged", Guard::Token, [this](const http::Request& r) { return handlePrivileged(r); }});
  t.push_back({"POST", "/api/v1/heal", Guard::Token, [this](const http::Request& r) { return handleHeal(r); }});
}

// An on-demand pass logs every standing line; the loop's watchdog remembers
// its passes and logs such a line only when it changes.
heal::Pass Watchdog::HealOnce(const Context& ctx) const {
  heal::Watchdog dog(*priv_, routing_, log_);
  heal::Pass pass = dog.Run(ctx);
  if (pass.journaled()) events_.recordEvent(passEvent(pass));
  readings_.PassDone(pass);
  return pass;
}

void Watchdog::healLoop(const Context& run, heal::LoopClock& clock) const {
  // Lives outside the tick so its memory spans passes; made inside, it would repeat standing lines
  // every 30 seconds. The callback's reference to it holds because RunTicker blocks until run
  // ends.
  heal::Watchdog dog(*priv_, routing_, log_);
  RunTicker(
      run, kHealPeriod,
      [this, &dog](const Context& ctx) {
        heal::Pass pass = dog.Run(ctx);
        if (pass.journaled()) events_.recordEvent(passEvent(pass));
        readings_.PassDone(pass);
      },
      clock);
}

http::Response Watchdog::handleHeal(const http::Request& req) const {
  heal::Pass pass = HealOnce(req.ctx);
  return jsonReply(200, [&pass](json::Writer& jw) {
    jw.beginObject();
    writePassMembers(jw, pass);
    jw.endObject();
  });
}

http::Response Watchdog::handlePrivileged(const http::Request& req) const {
  // A body over the limit is no JSON this route would take.
  Result<std::string_view> body = req.ReadBody(kPrivilegedBodyLimit);
  // A body that could not be read and one that could not be decoded end in the same 400.
  std::optional<std::string> op = body.has_value() ? DecodePrivilegedOp(*body) : std::nullopt;
  if (!op) return errorReply(400, "тело не JSON");
  // Decided before the seam is called, and noted in both the log and the journal.
  if (*op == "remove-lock") {
    log_.warn(kRemovalRefused, {{"remote", req.remote}});
    events_.recordEvent(logs::New("lock", std::string(kRemovalRefused)));
    return errorReply(403,
                      "снятие защиты по локальному токену запрещено (барьер Ф1): запустите `brelt unprotect` с "
                      "правами администратора");
  }
  if (op->empty()) return errorReply(400, "не указан op");
  if (*op != "apply-lock") return errorReply(400, "неизвестный op: " + *op);
  ::brelt::Status applied = priv_->ApplyLock(req.ctx);
  if (!applied.has_value()) {
    // A seam that cannot place the lock gives 501 with advice for the user; another failure gives
    // 500 without its cause.
    if (applied.error().is(oslayer::ErrNotImplemented)) {
      return errorReply(501, kApplyLockUnavailable);
    }
    return errorReply(500, "привилегированный вызов не удался");
  }
  // Reached only once the lock is back: after a failed call the handler has already returned,
  // without touching the removal mark, the readings or the journal.
  heal::ForgetRemoval(heal::RemovalMark::Default(), log_);
  readings_.LockChanged();
  events_.recordEvent(logs::New("lock", "замок переустановлен (apply-lock)"));
  return jsonReply(200, [](json::Writer& jw) { jw.beginObject().member("result", "ok").endObject(); });
}

}  // namespace brelt::service
