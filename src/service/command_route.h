// The signed command route, POST "/api/v1/command". It needs no token: the
// envelope's signature is the credential, so the route reads its body (at
// most command::kMaxCommandBody bytes) and leaves the judging to
// command/route.h. Without a channel (no trusted key in the build) it
// answers 503 without reading the body.
#pragma once

#include "command/channel.h"
#include "http/request.h"
#include "http/response.h"
#include "service/reply.h"

namespace brelt::service {

http::Response handleCommand(const command::Channel* channel, const EventLog& events, const http::Request& req);

}  // namespace brelt::service
