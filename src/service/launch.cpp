#include "service/launch.h"

#include <chrono>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "http/client.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "service/run_serve.h"
#include "service/server.h"

namespace brelt::service {
namespace {

constexpr auto kTicketTimeout = std::chrono::seconds(5);
constexpr size_t kMaxReply = 4096;

// Hands the address to the user's default browser without waiting for it.
Status openBrowser(std::string_view address) { return platform::OpenURL(Context::Background(), address); }

// The ticket out of {"ticket": "…"}; empty when the reply is not that.
std::string ticketOf(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.has_value()) return {};
  std::string ticket;
  json::ObjectDecoder d(*v, json::Mode::Lenient);
  d.str("ticket", ticket);
  if (!d.finish().has_value()) return {};
  return ticket;
}

}  // namespace

Result<std::string> RequestLaunchURL(const Context& ctx, std::string_view address, std::string_view token) {
  const Context limited = ctx.withTimeout(kTicketTimeout);
  http::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://{}/api/v1/launch-ticket", address);
  req.headers.Add("Authorization", fmt::format("Bearer {}", token));
  req.maxBody = kMaxReply;
  http::Client client(kTicketTimeout);
  auto reply = client.Do(limited, req);
  if (!reply.has_value()) {
    return Fail(Error::withCause(
        fmt::format("служба не отвечает на {} (запущена ли `brelt serve`?): {}", address, reply.error().message()),
        reply.error()));
  }
  if (reply->status != 200) return Failf("служба отказала в билете: HTTP {}", reply->status);
  const std::string ticket = ticketOf(reply->body);
  if (ticket.empty()) return Fail("служба вернула непонятный ответ на билет");
  return fmt::format("http://{}/launch?t={}", address, boost::urls::encode(ticket, boost::urls::unreserved_chars));
}

Status RunWindow(bool print, std::ostream& out) {
  BRELT_ASSIGN_OR_RETURN(std::filesystem::path tokenPath, DefaultTokenPath());
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string token, platform::ReadFile(tokenPath),
                              "токен не найден (`brelt serve` запущена?)");
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string address, platform::ReadFile(AddrFilePath(tokenPath)),
                              "адрес службы не найден (`brelt serve` запущена?)");
  BRELT_ASSIGN_OR_RETURN(std::string url, RequestLaunchURL(Context::Background(), strings::TrimSpace(address),
                                                           strings::TrimSpace(token)));
  if (!print) return openBrowser(url);
  out << url << '\n';
  out.flush();
  return Ok();
}

}  // namespace brelt::service
