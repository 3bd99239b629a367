/*
 * Connects the routes of the feature modules to the calls that answer them and turns each module's
 * result into a JSON response. The registration functions push closures that hold their part, or
 * the routes object itself, by reference, so these must outlive the route table. A request to add
 * or remove an exception is read within a size limit, decoded, handed to the manager, and its
 * result goes through one shared reply function. That function journals a successful change and
 * maps a failure to an HTTP status, so a new kind of manager error needs its own branch there or
 * it is answered as a storage failure.
 */
#include "service/feature_routes.h"

#include <string>
#include <utility>

#include <boost/json.hpp>

#include "base/json.h"
#include "exceptions/target.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/status_route.h"

namespace brelt::service {
namespace {

// A reply value of a feature module: its status and its own JSON body.
template <class R>
http::Response featureReply(const R& r) {
  return jsonReply(r.Status, [&r](json::Writer& jw) { r.write(jw); });
}

}  // namespace

// Only "target" and "direction" are taken and whatever follows the first
// value is not looked at.
Result<ExcRequest> DecodeExcRequest(std::string_view body) {
  boost::json::parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  // write_some stops after the first complete value; a value cut short is
  // an error of its own ("incomplete").
  if (ec) return Fail(errBadRequest);
  // release() throws when the parser holds no complete value; the catch keeps every parse failure
  // in the returned Result instead of letting an exception reach the route handler.
  boost::json::value v;
  try {
    v = p.release();
  } catch (const std::exception&) {
    return Fail(errBadRequest);
  }
  ExcRequest out;
  json::ObjectDecoder d(v, json::Mode::Lenient);
  d.str("target", out.Target).str("direction", out.Direction);
  // The chained str() calls are not checked one by one; finish() gives the verdict on the whole
  // object, so `out` must not be used before it.
  if (!d.finish().has_value()) return Fail(errBadRequest);
  return out;
}

void registerCaptive(RouteTable& t, captive::GapPart& part) {
  t.push_back({"GET", "/api/v1/captive", Guard::Token,
               [&part](const http::Request& req) { return featureReply(part.handleCaptive(req.ctx)); }});
  t.push_back({"POST", "/api/v1/captive/open", Guard::Token,
               [&part](const http::Request& req) { return featureReply(part.handleCaptiveOpen(req.ctx)); }});
  t.push_back({"POST", "/api/v1/captive/close", Guard::Token,
               [&part](const http::Request& req) { return featureReply(part.handleCaptiveClose(req.ctx)); }});
}

void registerDevices(RouteTable& t, const device::DevicesPart& part) {
  // Whether the button can work here, and if not, why and what to do.
  t.push_back({"GET", "/api/v1/devices", Guard::Token, [&part](const http::Request&) {
                 // Asked once per request and captured by value, so the flag and the explanation
                 // below it cannot disagree within one reply.
                 const bool available = part.Available();
                 return jsonReply(200, [available](json::Writer& jw) {
                   jw.beginObject().member("available", available);
                   if (!available) {
                     jw.member("reason", "на этом компьютере не настроен доступ к вашему серверу для новых ключей")
                         .member("next", "попросите оператора настроить его (ключ ssh и настройки брельта) или "
                                         "создать ключ для телефона у себя");
                   }
                   jw.endObject();
                 });
               }});
  t.push_back({"POST", "/api/v1/devices", Guard::Token, [&part](const http::Request& req) {
                 device::Reply r = part.handleDeviceAdd(req.ctx);
                 http::Response res = featureReply(r);
                 // featureReply carries over the status and the body only, so the headers the part
                 // asks for are copied here.
                 for (const auto& [name, value] : r.Headers) res.SetHeader(name, value);
                 return res;
               }});
}

// The recorder and the logger are moved into the closure, so unlike the parts above they live as
// long as the route does.
void registerLogsStatus(RouteTable& t, logs::Recorder rec, log::Logger logger) {
  t.push_back({"GET", "/api/v1/logs-status", Guard::Token,
               [rec = std::move(rec), logger = std::move(logger)](const http::Request&) {
                 return featureReply(logs::handleLogsStatus(rec, logs::Instant::Now(), logger));
               }});
}

ExceptionsRoutes::ExceptionsRoutes(std::shared_ptr<exceptions::Manager> manager, const EventLog& events,
                                   log::Logger logger)
    : mgr_(manager ? std::move(manager) : exceptions::NewManager(nullptr, [] {
        return Result<std::string>(Fail(exceptions::ErrNoStore));
      })),
      events_(events),
      log_(std::move(logger)) {}

// The handlers capture `this`, so the object must stay at its address for as long as the table is
// used.
void ExceptionsRoutes::registerExceptions(RouteTable& t) {
  t.push_back({"GET", "/api/v1/exceptions", Guard::Token,
               [this](const http::Request& r) { return handleList(r); }});
  t.push_back({"POST", "/api/v1/exceptions", Guard::Token,
               [this](const http::Request& r) { return handleAdd(r); }});
  t.push_back({"DELETE", "/api/v1/exceptions", Guard::Token,
               [this](const http::Request& r) { return handleRemove(r); }});
  t.push_back({"POST", "/api/v1/exceptions/reset", Guard::Token,
               [this](const http::Request& r) { return handleReset(r); }});
}

// The empty note marks a plain read, which excReply does not journal.
http::Response ExceptionsRoutes::handleList(const http::Request& req) const {
  return excReply(mgr_->List(req.ctx), {});
}

// An unreadable or over-long body is errBadRequest like a malformed one.
Result<ExcRequest> ExceptionsRoutes::readExc(const http::Request& req) {
  // The body is a view, but the decoded request holds strings of its own, so the result does not
  // depend on that view.
  Result<std::string_view> body = req.ReadBody(kMaxBody);
  if (!body.has_value()) return Fail(errBadRequest);
  return DecodeExcRequest(*body);
}

http::Response ExceptionsRoutes::handleAdd(const http::Request& req) const {
  Result<ExcRequest> in = readExc(req);
  // A body that cannot be decoded takes the same reply path as a manager failure and ends as 400,
  // without the manager being called.
  if (!in.has_value()) return excReply(std::unexpected(in.error()), {});
  return excReply(mgr_->Add(req.ctx, in->Target, in->Direction), "запись добавлена или изменена");
}

http::Response ExceptionsRoutes::handleRemove(const http::Request& req) const {
  Result<ExcRequest> in = readExc(req);
  if (!in.has_value()) return excReply(std::unexpected(in.error()), {});
  // An exception is removed by its target alone; a direction in the body is decoded but not passed
  // on.
  return excReply(mgr_->Remove(req.ctx, in->Target), "запись удалена");
}

http::Response ExceptionsRoutes::handleReset(const http::Request& req) const {
  return excReply(mgr_->Reset(req.ctx), "сброшено к стандартному");
}

// A success gives 200 with the resulting view; a failure gives the mapped status with the error's
// message as the client's text.
http::Response ExceptionsRoutes::excReply(const Result<exceptions::View>& res, std::string_view note) const {
  if (res.has_value()) {
    if (!note.empty()) {
      events_.recordEvent(logs::New("heal", "исключения маршрутизации: " + std::string(note)));
    }
    http::Response out;
    writeJSON(out, 200, *res);
    return out;
  }
  const Error& err = res.error();
  // Has no initial value, so every branch below must assign it.
  int status;
  if (err.is(exceptions::ErrNoStore)) {
    status = 501;
  } else if (err.is(exceptions::ErrBadTarget) || err.is(errBadRequest) || err.is(exceptions::ErrBadDirection) ||
             err.is(exceptions::ErrTooMany)) {
    // Faults in the request itself: a bad target or direction, too many entries, or an unreadable
    // body.
    status = 400;
  } else if (err.is(exceptions::ErrNotFound)) {
    status = 404;
  } else if (err.is(exceptions::ErrConflict)) {
    status = 409;
  } else if (err.is(ErrCanceled)) {
    // The client went away: nobody reads the answer, and nothing failed.
    status = 502;
  } else {
    // Only errors that no branch above recognises are logged; expected refusals such as a missing
    // entry or a conflict are told to the client alone.
    log_.warn("исключения: сбой хранилища или базы", {{"err", err.message()}});
    status = 502;
  }
  return errorReply(status, err.message());
}

}  // namespace brelt::service
