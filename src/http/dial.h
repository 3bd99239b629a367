// TCP connects with a deadline: what the service uses to measure the delay
// to the client's server (open, then close at once).
//
// THREAD-SAFETY: Dial may be called from any thread; a Conn belongs to one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace brelt::http {

// An open TCP connection; the destructor closes it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual std::string RemoteAddr() const = 0;
  virtual void Close() = 0;
};

// Connects to `address` ("host:port", an IPv6 address in square brackets)
// over `network` ("tcp", "tcp4" or "tcp6"), ending when `ctx` does. Errors
// read "соединение tcp <address>: <cause>"; a deadline wraps
// ErrDeadlineExceeded, a stop ErrCanceled.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network, std::string_view address);

// Splits "host:port" / "[v6]:port"; false when the form is wrong.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace brelt::http
