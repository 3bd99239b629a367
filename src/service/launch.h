// Opening the window from the command line (`brelt window`): the command
// reads the token and address files of the running service, asks it for a
// one-time launch ticket over the loopback, and opens the default browser at
// "/launch?t=<ticket>" (or prints that address). The token itself never
// leaves the Authorization header; the browser only ever sees the ticket.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace brelt::service {

// POST /api/v1/launch-ticket at `address` ("127.0.0.1:PORT") with the token,
// within 5 seconds of `ctx`; the launch address
// "http://<address>/launch?t=<ticket>". Errors: "служба не отвечает на …",
// "служба отказала в билете: HTTP <status>", "служба вернула непонятный
// ответ на билет".
Result<std::string> RequestLaunchURL(const Context& ctx, std::string_view address, std::string_view token);

// `brelt window [--print]`: with `print`, writes the launch address and a
// line break to `out`; otherwise opens it in the default browser.
Status RunWindow(bool print, std::ostream& out);

}  // namespace brelt::service
