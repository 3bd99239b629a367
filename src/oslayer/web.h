// One web request of the Windows seam (internal to oslayer): a GET that does
// not follow redirects, handing back the status, the Location header and the
// body. The only part that differs between the builds:
//   Windows — WinHTTP, so https works with the system's TLS and certificate
//             store and no library of ours; no proxy but WinHTTP's own
//             setting (normally none), so the request leaves as the
//             desktop's traffic does;
//   host    — the program's HTTP client, plain http only (the tests' stand-in
//             servers on loopback).
// The request ends within `timeout` or the context's deadline, whichever is
// sooner; on Windows a cancelled context takes effect at the next step of
// the request (WinHTTP's synchronous calls cannot be interrupted), which the
// short time-out bounds. Errors name the host, never the whole address: a
// subscription address is a secret.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace brelt::oslayer::internal {

struct WebReply {
  int status = 0;
  std::string location;  // empty when the reply has none
  std::string body;
};

// A body longer than `maxBody` bytes is an error, not a cut reply.
Result<WebReply> webGet(const Context& ctx, std::string_view url, std::chrono::milliseconds timeout,
                        std::size_t maxBody);

// The host part of an http or https address ("" when it is not one): for
// error messages and for the captive portal's name.
std::string urlHost(std::string_view url);

}  // namespace brelt::oslayer::internal
