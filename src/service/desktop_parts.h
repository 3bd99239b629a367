// The TCP dialer the state readings time connects with.
//
// THREAD-SAFETY: timedConnect may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

}  // namespace brelt::service
