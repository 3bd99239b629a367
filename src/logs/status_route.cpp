/*
 * Turns the recorder's status into a reply: a successful read fills Body, a failed one fills
 * Error, and write emits one of the two.
 */
#include "logs/status_route.h"

namespace brelt::logs {

namespace {

constexpr std::string_view kUnavailable = "метрика журнала недоступна";

}  // namespace

void StatusReply::write(json::Writer& w) const {
  // Presence of Body picks the shape; the Status number is not consulted.
  if (Body.has_value()) {
    Body->write(w);
    return;
  }
  w.beginObject().member("error", Error).endObject();
}

StatusReply handleLogsStatus(const Recorder& rec, const Instant& now, const log::Logger& log) {
  auto st = rec.Status(now);
  if (!st.has_value()) {
    log.warn(kUnavailable);
    return {.Status = 502, .Body = std::nullopt, .Error = std::string(kUnavailable)};
  }
  return {.Status = 200, .Body = *st, .Error = {}};
}

}  // namespace brelt::logs
