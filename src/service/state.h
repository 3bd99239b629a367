// The read-only state routes: the lock and its rules, the external address,
// whether traffic leaves through the client's server and the delay to it,
// the user's key with its QR code, and the full self-test.
//
// Each answers from the service's kept readings (service/readings.h) at once,
// with their age as "observed_at" and "age_seconds" after the members of its
// own; a reading no longer fresh is made again in the background. Only when
// nothing was ever read does a route wait for the first reading, within its
// request. "?fresh=1" asks for readings younger than 30 seconds, waited for.
// The self-test is always such a reading, and one at a time. Failures are
// answered through stateFail.
//
// THREAD-SAFETY: handlers run concurrently; the readings carry their own locks.
#pragma once

#include "base/log.h"
#include "http/request.h"
#include "http/response.h"
#include "service/readings.h"
#include "service/route.h"

namespace brelt::service {

class State {
 public:
  // `readings` must outlive the part.
  State(Readings& readings, log::Logger log) : readings_(readings), log_(std::move(log)) {}

  // GET status, ip, key, key/qr.png and selftest, all behind the token.
  void registerState(RouteTable& t);

  http::Response handleStatus(const http::Request& req) const;
  http::Response handleIP(const http::Request& req) const;
  http::Response handleKey(const http::Request& req) const;
  http::Response handleKeyQR(const http::Request& req) const;
  // A run younger than 30 seconds, or a new one waited for; 409 "самопроверка
  // уже идёт" while another runs.
  http::Response handleSelfTest(const http::Request& req) const;

 private:
  Readings& readings_;
  log::Logger log_;
};

}  // namespace brelt::service
