// The window's page, its two static files and the launch address, plus the
// launch-ticket route behind the token.
//
// A browser cannot be handed the bearer token through its address bar, so
// `brelt window` asks for a one-time ticket (30 seconds, single use), opens
// "/launch?t=<ticket>", and the service trades the ticket for a session
// cookie (12 hours, never renewed) with a page that moves on to "/" (not a
// redirect: see launch()). The page and its files answer only that cookie,
// and only to a Host header that names the
// service address exactly, which keeps other sites' pages (DNS rebinding)
// from reading the token out of the page. Those checks are this part's
// guards (admit): they run on the headers, before any handler.
//
// The page holds nothing that changes while the service runs, so it is
// rendered once, when the part is built, and every window gets the same
// bytes; so do the two files.
//
// THREAD-SAFETY: tickets and sessions live only in memory under winMu_;
// random values are drawn before the lock is taken, and no other lock is
// taken while it is held. The page and files are read-only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response.h"
#include "service/route.h"
#include "web/page.h"

namespace brelt::service {

// How long a launch ticket opens the window (single use); `brelt window`
// keeps its launch page no longer than this.
inline constexpr std::chrono::seconds kTicketLife{30};

class Window {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `addr`: the service address the Host header must name; `page`: the
  // values the page is rendered from (once, here).
  Window(std::string addr, log::Logger log, Clock clock, const web::Page& page);

  // GET "/", "/app.css", "/app.js" (session), GET "/launch" (ticket) and
  // POST "/api/v1/launch-ticket" (token).
  void registerWindow(RouteTable& t);

  // The Session and Ticket guards: none when the request may go on, else the
  // refusal to send (403 for another Host, 401 without a session or ticket).
  // The Ticket guard spends the ticket whatever happens next.
  std::optional<http::Response> admit(const http::Request& req, Guard guard);

  Result<std::string> issueTicket();
  bool redeemTicket(const std::string& ticket);
  bool sessionOK(const http::Request& req);

  http::Response handleLaunchTicket(const http::Request& req);
  // "/launch" after its guard: a new session cookie and a page that moves on
  // to "/" by itself (a redirect would reach "/" without the Strict cookie
  // when a local file or another site started the navigation).
  http::Response launch(const http::Request& req);
  // "/", "/app.css" and "/app.js" after their guard: the page or a file.
  http::Response handleWindow(const http::Request& req) const;

 private:
  std::chrono::steady_clock::time_point now() const { return clock_(); }
  http::Response servePage() const;
  http::Response serveAsset(std::string_view name) const;

  std::string addr_;
  std::string reopenHTML_;  // how to get a new window on this desktop, as markup
  log::Logger log_;
  Clock clock_;
  std::shared_ptr<const std::string> page_;  // null: the template did not render
  // The page's files by name ("app.css", "app.js"), read once; a name
  // missing here is not found.
  struct ServedAsset {
    std::string_view contentType;
    std::shared_ptr<const std::string> bytes;
  };
  std::map<std::string, ServedAsset, std::less<>> assets_;

  std::mutex winMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> tickets_;
  std::map<std::string, std::chrono::steady_clock::time_point> sessions_;
};

}  // namespace brelt::service
