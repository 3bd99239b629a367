// The routes of the feature modules (captive portal, devices, routing
// exceptions, the journal's status and preview): each module owns its part and answers
// with a reply value; the functions here push that part's rows, all behind
// the bearer token, and write its replies with the service's JSON writer.
//
// THREAD-SAFETY: handlers run concurrently; each part guards its own state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "captive/gap_part.h"
#include "device/route.h"
#include "exceptions/manager.h"
#include "http/request.h"
#include "http/response.h"
#include "logs/recorder.h"
#include "service/reply.h"
#include "service/route.h"

namespace brelt::service {

// GET captive, POST captive/open and captive/close; none reads a body.
void registerCaptive(RouteTable& t, captive::GapPart& part);

// POST devices; no body is read.
void registerDevices(RouteTable& t, const device::DevicesPart& part);

// GET logs-status.
void registerLogsStatus(RouteTable& t, logs::Recorder rec, log::Logger logger);

// GET journal/preview: the latest journal lines as the operator receives them.
void registerJournalPreview(RouteTable& t, logs::Recorder rec, log::Logger logger);

// The request of the exceptions add and remove routes.
struct ExcRequest {
  std::string Target;
  std::string Direction;
};

// The body of an add or remove request: one JSON object whose "target" and
// "direction" are strings (other keys ignored); an empty or
// malformed body is errBadRequest.
Result<ExcRequest> DecodeExcRequest(std::string_view body);

// The user's routing exceptions: list, add or change, remove, reset.
class ExceptionsRoutes {
 public:
  // The body limit of the add and remove requests.
  static constexpr size_t kMaxBody = 4096;

  // `manager` null is a manager without a store: every route answers 501.
  // `routing` is the routing mode the watchdog keeps ("split" or "full";
  // empty reads as "full"), which the explain route answers under.
  ExceptionsRoutes(std::shared_ptr<exceptions::Manager> manager, const EventLog& events, log::Logger logger,
                   std::string routing = {});

  // GET, POST and DELETE exceptions, POST exceptions/reset, GET
  // exceptions/explain.
  void registerExceptions(RouteTable& t);

  http::Response handleList(const http::Request& req) const;
  http::Response handleAdd(const http::Request& req) const;
  http::Response handleRemove(const http::Request& req) const;
  http::Response handleReset(const http::Request& req) const;
  // "?target=…": which rule decides where traffic to it goes; no body is
  // read and nothing is journaled.
  http::Response handleExplain(const http::Request& req) const;

 private:
  // The request of handleAdd and handleRemove, read within kMaxBody.
  static Result<ExcRequest> readExc(const http::Request& req);

  // The manager's result as a reply; on success with a note, one journal event.
  http::Response excReply(const Result<exceptions::View>& res, std::string_view note) const;
  // A failed call's reply: the status its error maps to and {"error": …}.
  http::Response excFailure(const Error& err) const;

  std::shared_ptr<exceptions::Manager> mgr_;
  const EventLog& events_;
  log::Logger log_;
  std::string routing_;
};

// "некорректный запрос": a body that cannot be read as an exceptions request.
inline const Error errBadRequest{Error::Sentinel, "некорректный запрос"};

}  // namespace brelt::service
