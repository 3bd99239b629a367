// The read-only state routes: the lock and its rules, the external address,
// whether traffic leaves through the client's server and the delay to it,
// the user's key with its QR code, and the full self-test. Each asks the seam
// for raw output through ReadSeam and answers failures through stateFail.
//
// THREAD-SAFETY: handlers run concurrently; the only shared state is the
// self-test gate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response.h"
#include "oslayer/os.h"
#include "service/route.h"
#include "service/seam_parts.h"

namespace brelt::service {

class State {
 public:
  State(std::shared_ptr<oslayer::OS> seam, log::Logger log, DialFunc dial, SelfTestGate& selfRun)
      : priv_(std::move(seam)), log_(std::move(log)), dial_(std::move(dial)), selfRun_(selfRun) {}

  // GET status, ip, key, key/qr.png and selftest, all behind the token.
  void registerState(RouteTable& t);

  http::Response handleStatus(const http::Request& req) const;
  http::Response handleIP(const http::Request& req) const;
  http::Response handleKey(const http::Request& req) const;
  http::Response handleKeyQR(const http::Request& req) const;
  // 409 "самопроверка уже идёт" while another self-test runs.
  http::Response handleSelfTest(const http::Request& req) const;

 private:
  // timedConnect within 3 seconds of the request's context.
  std::optional<int64_t> latency(const Context& ctx, std::string_view ip, int64_t port) const;

  std::shared_ptr<oslayer::OS> priv_;
  log::Logger log_;
  DialFunc dial_;
  SelfTestGate& selfRun_;
};

}  // namespace brelt::service
