// The service's reply conventions, shared by every route: JSON written by the
// canonical writer (compact, one line break, "application/json;
// charset=utf-8"), errors as {"error": "<Russian message>"}, and the journal
// hook that records what a route did.
//
// THREAD-SAFETY: all of it may run on any thread; EventLog only reads itself.
#pragma once

#include <functional>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "http/response.h"
#include "logs/event.h"
#include "logs/recorder.h"

namespace brelt::service {

void writeJSON(http::Response& w, int status, const std::function<void(json::Writer&)>& fill);
template <class T>
  requires requires(const T& t, json::Writer& jw) { t.write(jw); }
void writeJSON(http::Response& w, int status, const T& record) {
  writeJSON(w, status, [&record](json::Writer& jw) { record.write(jw); });
}
// {"error": message}.
void writeError(http::Response& w, int status, std::string_view message);

// The same as replies of their own, for handlers that build one value.
template <class Fill>
http::Response jsonReply(int status, const Fill& fill) {
  http::Response res;
  writeJSON(res, status, fill);
  return res;
}
http::Response errorReply(int status, std::string_view message);

// recordEvent: the journal of the service (absent: nothing is recorded). A
// failed append is logged as a warning with the event's kind and otherwise
// ignored: the request that caused the event is not affected.
// recordFolded does the same for an event anyone may cause without a
// credential: its repeats are folded (logs::Recorder::RecordFolded).
struct EventLog {
  logs::Recorder rec;
  log::Logger log;

  void recordEvent(const logs::Event& ev) const;
  void recordFolded(const logs::Event& ev) const;
};

}  // namespace brelt::service
