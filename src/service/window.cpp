#include "service/window.h"

#include <fmt/format.h>

#include "crypto/random.h"
#include "service/reply.h"
#include "web/html_template.h"

namespace brelt::service {
namespace {

constexpr auto kSessionLife = std::chrono::hours(12);
constexpr size_t kTicketBytes = 16;
constexpr size_t kSessionBytes = 32;
constexpr std::string_view kSessionCookie = "brelt_session";

constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Every reply of the window's paths, refusals included, starts with these.
http::Response windowResponse() {
  http::Response res;
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Referrer-Policy", "no-referrer");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  return res;
}

// What the user sees instead of the window when the launch address or the
// session does not work: what happened and how to get a new window on this
// desktop. The fixed texts need no escaping; the way back and the address
// are escaped where they land.
constexpr std::string_view kDefaultReopen = "выполните в командной строке: brelt window";
constexpr std::string_view kTicketSpentTitle = "Ссылка на окно уже не действует";
constexpr std::string_view kTicketSpentText =
    "Эта ссылка открывает окно брельта только один раз и не дольше 30 секунд; её уже использовали, или время вышло.";
constexpr std::string_view kSessionEndedTitle = "Сессия окна закончилась";
constexpr std::string_view kSessionEndedText =
    "Это окно брельта больше не связано со службой: сессия истекла, или служба перезапускалась.";
constexpr std::string_view kNoSessionTitle = "Окно брельта открывается по ссылке";
constexpr std::string_view kNoSessionText =
    "Этот адрес не открывается сам по себе: окно брельта открывается по одноразовой ссылке, которую выдаёт "
    "брельт на этом компьютере.";
constexpr std::string_view kOtherHostTitle = "Окно брельта — по адресу 127.0.0.1";
constexpr std::string_view kOtherHostText =
    "Брельт отвечает только по адресу 127.0.0.1, а не по другим именам этого компьютера (например, localhost): "
    "так чужие сайты не могут обратиться к нему.";

// What "/launch" answers once the session is made: the page moves on to "/".
// It has its empty icon too: a browser that asks for /favicon.ico before the
// move is refused and logs it.
constexpr std::string_view kLaunchedPage =
    "<!doctype html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><link rel=\"icon\" href=\"data:,\">"
    "<meta http-equiv=\"refresh\" content=\"0; url=/\"><title>Окно брельта</title></head>\n"
    "<body><p>Открываем окно брельта… Если оно не открылось само, <a href=\"/\">нажмите сюда</a>.</p></body></html>\n";

// An empty icon: a page without one makes the browser ask for /favicon.ico,
// which the service would log as a refused request at every view.
constexpr std::string_view kHead =
    "<!doctype html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width\"><link rel=\"icon\" href=\"data:,\">"
    "<style>body{font:15px system-ui,sans-serif;background:#0b0c0e;color:#eef0f3;max-width:36em;"
    "margin:4em auto;padding:0 1em}code{background:#141519;padding:.1em .4em;border-radius:4px}"
    "a{color:#b8bec9}</style>";

// A short page with `status` under the page's own policy: the title, the text
// and a last paragraph of ready markup.
void writeShortPage(http::Response& res, int status, std::string_view title, std::string_view text,
                    std::string_view lastHTML) {
  res.SetHeader("Content-Security-Policy", kPagePolicy);
  res.SetHeader("X-Frame-Options", "DENY");
  res.Write(status, "text/html; charset=utf-8",
            fmt::format("{0}<title>{1} — брельт</title></head>\n<body><h1>{1}</h1><p>{2}</p><p>{3}</p></body></html>\n",
                        kHead, title, text, lastHTML));
}

Result<std::string> randHex(size_t n) {
  auto name = crypto::RandomName(n);
  if (!name.has_value()) return FailWrap("service: нет случайных байтов", name.error());
  return name;
}

}  // namespace

Window::Window(std::string addr, log::Logger log, Clock clock, const web::Page& page)
    : addr_(std::move(addr)), log_(std::move(log)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  reopenHTML_ = "Чтобы открыть окно снова, " +
                web::EscapeHtmlText(page.ReopenHint.empty() ? kDefaultReopen : std::string_view(page.ReopenHint)) + ".";
  if (auto html = web::Render(page); html.has_value()) page_ = std::make_shared<const std::string>(std::move(*html));
  for (std::string_view name : {"app.css", "app.js"}) {
    if (auto asset = web::Asset(name)) {
      assets_.emplace(name, ServedAsset{asset->ContentType, std::make_shared<const std::string>(asset->Bytes)});
    }
  }
}

void Window::registerWindow(RouteTable& t) {
  auto window = [this](const http::Request& r) { return handleWindow(r); };
  t.push_back({"GET", "/", Guard::Session, window});
  t.push_back({"GET", "/app.css", Guard::Session, window});
  t.push_back({"GET", "/app.js", Guard::Session, window});
  t.push_back({"GET", "/launch", Guard::Ticket, [this](const http::Request& r) { return launch(r); }});
  t.push_back({"POST", "/api/v1/launch-ticket", Guard::Token,
               [this](const http::Request& r) { return handleLaunchTicket(r); }});
}

Result<std::string> Window::issueTicket() {
  BRELT_ASSIGN_OR_RETURN(std::string ticket, randHex(kTicketBytes));
  std::lock_guard lk(winMu_);
  const auto at = now();
  std::erase_if(tickets_, [at](const auto& kv) { return kv.second < at; });
  std::erase_if(sessions_, [at](const auto& kv) { return kv.second < at; });
  tickets_[ticket] = at + kTicketLife;
  return ticket;
}

bool Window::redeemTicket(const std::string& ticket) {
  std::lock_guard lk(winMu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return false;
  const bool valid = now() < it->second;
  tickets_.erase(it);
  return valid;
}

bool Window::sessionOK(const http::Request& req) {
  const std::string session = req.Cookie(kSessionCookie);
  if (session.empty()) return false;
  std::lock_guard lk(winMu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return false;
  if (it->second < now()) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

std::optional<http::Response> Window::admit(const http::Request& req, Guard guard) {
  http::Response res = windowResponse();
  if (req.Header("Host") != addr_) {
    // Nothing of the window is served under another name; the page only
    // points to the same path on the service's own address. The ticket is
    // not spent, so a launch address typed with "localhost" still works
    // through the link.
    const std::string there = "http://" + addr_ + req.path + (req.query.empty() ? "" : "?" + req.query);
    writeShortPage(res, 403, kOtherHostTitle, kOtherHostText,
                   fmt::format("<a href=\"{0}\">{1}</a>", web::EscapeHtmlAttribute(there), web::EscapeHtmlText(there)));
    return res;
  }
  if (guard == Guard::Ticket) {
    // The ticket is spent whatever happens next; the cookie is never looked at.
    if (redeemTicket(req.QueryValue("t"))) return std::nullopt;
    writeShortPage(res, 401, kTicketSpentTitle, kTicketSpentText, reopenHTML_);
    return res;
  }
  if (guard == Guard::Session && sessionOK(req)) return std::nullopt;
  res.SetHeader("WWW-Authenticate", "Bearer");
  log_.warn("окно: отклонён запрос без сессии", {{"path", req.path}, {"remote", req.remote}});
  // A browser that never had a session is not told that one ended.
  if (req.Cookie(kSessionCookie).empty()) {
    writeShortPage(res, 401, kNoSessionTitle, kNoSessionText, reopenHTML_);
  } else {
    writeShortPage(res, 401, kSessionEndedTitle, kSessionEndedText, reopenHTML_);
  }
  return res;
}

http::Response Window::handleLaunchTicket(const http::Request&) {
  auto ticket = issueTicket();
  if (!ticket.has_value()) {
    log_.warn("окно: билет не выдан", {{"err", ticket.error().message()}});
    return errorReply(500, ticket.error().message());
  }
  return jsonReply(200, [&](json::Writer& jw) { jw.beginObject().member("ticket", *ticket).endObject(); });
}

http::Response Window::launch(const http::Request& req) {
  http::Response res = windowResponse();
  auto session = randHex(kSessionBytes);
  if (!session.has_value()) {
    log_.warn("окно: сессия не создана", {{"err", session.error().message()}});
    writeError(res, 500, session.error().message());
    return res;
  }
  {
    std::lock_guard lk(winMu_);
    sessions_[*session] = now() + kSessionLife;
  }
  // No Secure attribute: the service speaks plain HTTP on the loopback.
  res.AddHeader("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kSessionCookie, *session));
  // Not a redirect: browsers withhold a Strict cookie from every step of a
  // navigation that a local file (the launch page of `brelt window`) or
  // another site started, so a 303 would reach "/" without the new session.
  // This page moves on by itself, a navigation of the service's own origin,
  // which carries the cookie.
  res.SetHeader("Content-Security-Policy", kPagePolicy);
  res.SetHeader("X-Frame-Options", "DENY");
  res.Write(200, "text/html; charset=utf-8", std::string(kLaunchedPage));
  return res;
}

http::Response Window::handleWindow(const http::Request& req) const {
  if (req.path == "/") return servePage();
  return serveAsset(std::string_view(req.path).substr(1));
}

http::Response Window::servePage() const {
  http::Response res = windowResponse();
  if (!page_) {
    log_.warn("окно: страница не собралась");
    writeError(res, 500, "страница не собралась");
    return res;
  }
  res.SetHeader("Content-Security-Policy", kPagePolicy);
  res.SetHeader("X-Frame-Options", "DENY");
  res.WriteShared(200, "text/html; charset=utf-8", page_);
  return res;
}

http::Response Window::serveAsset(std::string_view name) const {
  http::Response res = windowResponse();
  auto asset = assets_.find(name);
  if (asset == assets_.end()) {
    res.Text(404, "404 page not found\n");
    return res;
  }
  res.WriteShared(200, asset->second.contentType, asset->second.bytes);
  return res;
}

}  // namespace brelt::service
