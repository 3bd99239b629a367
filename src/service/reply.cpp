/*
 * Serialises each reply in memory before writing it to the response; the error helpers share that
 * path.
 */
#include "service/reply.h"

#include <string>

namespace brelt::service {

void writeJSON(http::Response& w, int status, const std::function<void(json::Writer&)>& fill) {
  json::Writer jw(json::Style::Compact);
  // If fill throws, w has not been touched yet.
  fill(jw);
  std::string body = std::move(jw).take();
  body.push_back('\n');
  w.Write(status, "application/json; charset=utf-8", std::move(body));
}

void writeError(http::Response& w, int status, std::string_view message) {
  // Capturing the view is enough, because writeJSON runs the lambda before it returns.
  writeJSON(w, status, [message](json::Writer& jw) { jw.beginObject().member("error", message).endObject(); });
}

http::Response errorReply(int status, std::string_view message) {
  http::Response res;
  writeError(res, status, message);
  return res;
}

void EventLog::recordEvent(const logs::Event& ev) const {
  if (!rec) return;
  if (auto st = rec.Record(ev); !st.has_value()) {
    log.warn("событие в журнал не записано", {{"kind", ev.Kind}});
  }
}

void EventLog::recordFolded(const logs::Event& ev) const {
  if (!rec) return;
  if (auto st = rec.RecordFolded(ev); !st.has_value()) {
    // Same text as in recordEvent, so the log line does not tell which of the two appends failed.
    log.warn("событие в журнал не записано", {{"kind", ev.Kind}});
  }
}

}  // namespace brelt::service
