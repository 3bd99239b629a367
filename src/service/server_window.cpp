// The window's page, its two static files and the launch address, plus the
// launch-ticket route behind the token.
//
// A browser cannot be handed the bearer token through its address bar, so
// `brelt window` asks for a one-time ticket (30 seconds, single use), opens
// "/launch?t=<ticket>", and the service trades the ticket for a session
// cookie (12 hours, never renewed) and redirects to "/". The page and its
// files answer only that cookie, and only to a Host header that names the
// service address exactly, which keeps other sites' pages (DNS rebinding)
// from reading the token out of the page.
//
// Tickets and sessions live only in memory under winMu_; random values are
// drawn before the lock is taken.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "brelt/build_config.h"
#include "crypto/hex.h"
#include "crypto/random.h"
#include "service/server.h"
#include "web/page.h"

namespace brelt::service {
namespace {

constexpr auto kTicketLife = std::chrono::seconds(30);
constexpr auto kSessionLife = std::chrono::hours(12);
constexpr size_t kTicketBytes = 16;
constexpr size_t kSessionBytes = 32;
constexpr std::string_view kSessionCookie = "brelt_session";

constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void setWindowHeaders(http::Response& res) {
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Referrer-Policy", "no-referrer");
  res.SetHeader("X-Content-Type-Options", "nosniff");
}

}  // namespace

std::chrono::steady_clock::time_point Server::winNow() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Result<std::string> Server::randHex(size_t n) const {
  auto bytes = crypto::RandomBytes(n);
  if (!bytes.has_value()) return FailWrap("service: нет случайных байтов", bytes.error());
  return crypto::HexEncode(*bytes);
}

Result<std::string> Server::issueTicket() {
  BRELT_ASSIGN_OR_RETURN(std::string ticket, randHex(kTicketBytes));
  std::lock_guard lk(winMu_);
  const auto now = winNow();
  std::erase_if(tickets_, [now](const auto& kv) { return kv.second < now; });
  std::erase_if(sessions_, [now](const auto& kv) { return kv.second < now; });
  tickets_[ticket] = now + kTicketLife;
  return ticket;
}

bool Server::redeemTicket(const std::string& ticket) {
  std::lock_guard lk(winMu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return false;
  const bool valid = winNow() < it->second;
  tickets_.erase(it);
  return valid;
}

bool Server::sessionOK(const http::Request& req) {
  const std::string session = req.Cookie(kSessionCookie);
  if (session.empty()) return false;
  std::lock_guard lk(winMu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return false;
  if (it->second < winNow()) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

void Server::handleLaunchTicket(const http::Request&, http::Response& res) {
  auto ticket = issueTicket();
  if (!ticket.has_value()) {
    log_.warn("окно: билет не выдан", {{"err", ticket.error().message()}});
    writeError(res, 500, ticket.error().message());
    return;
  }
  writeJSON(res, 200, [&](json::Writer& jw) { jw.beginObject().member("ticket", *ticket).endObject(); });
}

void Server::handleWindow(const http::Request& req, http::Response& res) {
  setWindowHeaders(res);
  if (req.Header("Host") != Addr()) {
    writeError(res, 403, "чужой Host");
    return;
  }
  if (req.path == "/launch") {
    launch(req, res);
    return;
  }
  if (!sessionOK(req)) {
    res.SetHeader("WWW-Authenticate", "Bearer");
    log_.warn("окно: отклонён запрос без сессии", {{"path", req.path}, {"remote", req.remote}});
    writeError(res, 401, "нужна сессия окна (brelt window)");
    return;
  }
  if (req.path == "/") {
    servePage(res);
    return;
  }
  auto asset = web::Asset(std::string_view(req.path).substr(1));
  if (!asset) {
    res.Text(404, "404 page not found\n");
    return;
  }
  res.Write(200, asset->ContentType, std::string(asset->Bytes));
}

// "/launch?t=<ticket>": the ticket is spent whatever happens next; the
// cookie is never looked at here.
void Server::launch(const http::Request& req, http::Response& res) {
  if (!redeemTicket(req.QueryValue("t"))) {
    writeError(res, 401, "билет недействителен или уже использован");
    return;
  }
  auto session = randHex(kSessionBytes);
  if (!session.has_value()) {
    log_.warn("окно: сессия не создана", {{"err", session.error().message()}});
    writeError(res, 500, session.error().message());
    return;
  }
  {
    std::lock_guard lk(winMu_);
    sessions_[*session] = winNow() + kSessionLife;
  }
  // No Secure attribute: the service speaks plain HTTP on the loopback.
  res.AddHeader("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kSessionCookie, *session));
  res.Redirect(303, "/");
}

void Server::servePage(http::Response& res) {
  web::Page page;
  if (client_) {
    page.Brand = client_->Brand.Name;
    page.ClientName = client_->Brand.ClientName;
    page.Domain = client_->Domain;
  } else {
    page.Brand = "VPN-брельт";
    page.ClientName = "данные клиента не загружены";
  }
  page.Version = build::kVersion;
  page.Token = token_;
  auto html = web::Render(page);
  if (!html.has_value()) {
    log_.warn("окно: страница не собралась");
    writeError(res, 500, "страница не собралась");
    return;
  }
  res.SetHeader("Content-Security-Policy", kPagePolicy);
  res.SetHeader("X-Frame-Options", "DENY");
  res.Write(200, "text/html; charset=utf-8", std::move(*html));
}

}  // namespace brelt::service
