// One row of the service's route table: method, exact path, the guard that
// admits a request from its headers alone, and the handler that answers it.
// The pipeline (server.cpp) looks a request up once, runs the row's guard,
// and only then the handler, which reads at most its own body limit.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace brelt::service {

enum class Guard {
  Token,     // "Authorization: Bearer <token>", compared in constant time
  Session,   // the window's Host and a live session cookie
  Ticket,    // the window's Host and an unspent launch ticket ("t")
  Envelope,  // a signed command: the route reads its body and checks the signature
  None,      // nothing; no route may have it (a test walks the table)
};

// "токен", "сессия окна", … for test messages.
std::string_view GuardName(Guard g);

// A handler is a plain function from request to reply.
using RouteHandler = std::function<http::Response(const http::Request&)>;

struct Route {
  std::string_view method;
  std::string_view path;
  Guard guard;
  RouteHandler handler;
};

using RouteTable = std::vector<Route>;

}  // namespace brelt::service
