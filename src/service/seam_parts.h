// Small pieces the state and diagnostics parts share: the TCP dialer they
// time connects with, and the self-test gate that lets one self-test run at
// a time across the self-test route and the diagnostics.
//
// THREAD-SAFETY: timedConnect may run on any thread; SelfTestGate is shared
// by every handler thread (the gate is only ever tried, never waited for).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/dial.h"

namespace brelt::service {

// Opens a TCP connection: (context, network, "host:port").
using DialFunc =
    std::function<Result<std::unique_ptr<http::Conn>>(const Context&, std::string_view, std::string_view)>;

// One TCP connect to ip:port through `dial` within `ctx`, closed at once: the
// whole milliseconds from the start to the end of the close, or nullopt when
// the connect failed.
std::optional<int64_t> timedConnect(const DialFunc& dial, const Context& ctx, std::string_view ip, int64_t port);

// selfRun: one self-test at a time. A lock that does not own the gate means
// a run is going.
class SelfTestGate {
 public:
  std::unique_lock<std::mutex> trySelfRun() { return std::unique_lock<std::mutex>(selfRun_, std::try_to_lock); }

 private:
  std::mutex selfRun_;
};

}  // namespace brelt::service
