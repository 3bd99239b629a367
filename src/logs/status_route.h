// The logs-status route of the local service, as a plain function from the
// journal to a reply value; the service routes GET "/api/v1/logs-status"
// (behind the bearer token, no body read) here and writes the reply with its
// JSON writer:
//
//   200 {"last_event":…,"last_shipped":…,"pending_files":…,"ship_configured":…,"stale":…}
//   502 {"error":"метрика журнала недоступна"}
//
// THREAD-SAFETY: call from any request thread; it answers at once also
// while a shipping pass runs, from the state as that pass found it.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "logs/instant.h"
#include "logs/recorder.h"

namespace brelt::logs {

struct StatusReply {
  int Status = 200;
  std::optional<logs::Status> Body;  // set below 400
  std::string Error;                 // set from 400: the reply is {"error": Error}

  void write(json::Writer& w) const;
};

// An absent recorder answers the empty status (zero instants, no pending
// file, both flags false). A failed read logs the Warn record "метрика
// журнала недоступна" and answers 502 with that text; the cause is neither
// logged nor sent.
StatusReply handleLogsStatus(const Recorder& rec, const Instant& now, const log::Logger& log);

}  // namespace brelt::logs
