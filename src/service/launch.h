// Opening the window from the command line (`brelt window`): the command
// reads the token and address files of the running service, asks it for a
// one-time launch ticket over the loopback, and opens the default browser at
// "/launch?t=<ticket>" (or prints that address). The token itself never
// leaves the Authorization header; the browser only ever sees the ticket.
//
// The launch address never stands on a command line, where every local user
// can read it (/proc/<pid>/cmdline) and redeem the ticket first: the browser
// is handed a small page in the user's own folder that sends it on to the
// address. The page lives as long as its ticket can open the window
// (kTicketLife from the request, or until an interrupt), then it is removed:
// the browser has the ticket's whole life to start and read it, and a file
// that holds a ticket is never left behind once the ticket is dead. (Only the
// service knows when a ticket was redeemed; waiting out its life needs no
// question to it.)
#pragma once

#include <filesystem>
#include <functional>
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

// The launch page: it sends the browser on to `launchURL` by a meta refresh,
// by a script, and by a visible link where both are blocked (Russian text).
std::string LaunchPage(std::string_view launchURL);

// Hands a page file to the browser (platform::OpenPage in production).
using PageOpener = std::function<Status(const Context&, const std::filesystem::path&)>;

// Writes the launch page for `launchURL` into `dir` (made the user's own
// 0700 folder first, the page 0600), hands it to `open`, then waits until
// `ticketLife` ends (its deadline, or a cancel) and removes the page. A
// failed opening removes it at once. Errors: the folder's or the page's
// ("страница запуска окна: …"), the opener's, and a page that could not be
// removed ("окно открыто, но страница запуска не удалена: …").
Status OpenThroughPage(const Context& ticketLife, std::string_view launchURL, const std::filesystem::path& dir,
                       const PageOpener& open);

// `brelt window [--print]`: with `print`, writes the launch address and a
// line break to `out`; otherwise opens it in the default browser through the
// launch page, in the token file's folder, and returns once the page is gone.
Status RunWindow(bool print, std::ostream& out);

}  // namespace brelt::service
