#include "service/launch.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "http/client.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "service/run_serve.h"
#include "service/server.h"
#include "service/window.h"
#include "web/html_template.h"

namespace brelt::service {
namespace {

constexpr auto kTicketTimeout = std::chrono::seconds(5);
constexpr size_t kMaxReply = 4096;

// One page per running `brelt window`, so two at once never remove each
// other's page.
std::filesystem::path launchPagePath(const std::filesystem::path& dir) {
#ifdef _WIN32
  const int pid = ::_getpid();
#else
  const int pid = static_cast<int>(::getpid());
#endif
  return dir / fmt::format("window-launch-{}.html", pid);
}

// The default browser gets the page; the user learns why the command then
// stays for a while.
Status openInBrowser(const Context& ctx, const std::filesystem::path& page) {
  BRELT_TRY(platform::OpenPage(ctx, page));
  fmt::print(stderr,
             "окно открывается в браузере; его ссылка действует {} секунд, потом страница запуска удаляется "
             "(Ctrl+C — удалить сразу)\n",
             kTicketLife.count());
  std::fflush(stderr);
  return Ok();
}

void waitUntilDone(const Context& ctx) {
  while (!ctx.done()) (void)ctx.sleepFor(std::chrono::hours(1));
}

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

std::string LaunchPage(std::string_view launchURL) {
  const std::string attr = web::EscapeHtmlAttribute(launchURL);
  // The canonical JSON string escapes <, > and &, so no "</script>" can end
  // the script early.
  const std::string js = json::Writer().string(launchURL).str();
  return fmt::format(
      "<!doctype html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0; url={0}\">\n"
      "<title>Открываем окно брельта</title></head>\n"
      "<body><p>Открываем окно брельта… Если оно не открылось само, <a href=\"{0}\">нажмите сюда</a>.</p>\n"
      "<script>location.replace({1});</script></body></html>\n",
      attr, js);
}

Status OpenThroughPage(const Context& ticketLife, std::string_view launchURL, const std::filesystem::path& dir,
                       const PageOpener& open) {
  constexpr std::string_view kPage = "страница запуска окна";
  BRELT_TRY_WRAP(platform::EnsureOwnDir(dir), kPage);
  const std::filesystem::path page = launchPagePath(dir);
  BRELT_TRY_WRAP(platform::WriteFileAtomic(page, LaunchPage(launchURL), 0600), kPage);
  // The opener is not cut short by the ticket's end: a browser that takes
  // longer to start still gets the page, and the ticket's own end refuses it.
  Status opened = open(Context::Background(), page);
  if (opened.has_value()) waitUntilDone(ticketLife);
  if (auto removed = platform::RemoveFile(page); !removed.has_value()) {
    if (!opened.has_value()) return opened;
    return FailWrap("окно открыто, но страница запуска не удалена", removed.error());
  }
  return opened;
}

Status RunWindow(bool print, std::ostream& out) {
  BRELT_ASSIGN_OR_RETURN(std::filesystem::path tokenPath, DefaultTokenPath());
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string token, platform::ReadFile(tokenPath),
                              "токен не найден (`brelt serve` запущена?)");
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string address, platform::ReadFile(AddrFilePath(tokenPath)),
                              "адрес службы не найден (`brelt serve` запущена?)");
  // The service starts the ticket's life after this moment, so a page kept
  // until kTicketLife from here never outlives its ticket.
  const auto asked = std::chrono::steady_clock::now();
  BRELT_ASSIGN_OR_RETURN(std::string url, RequestLaunchURL(Context::Background(), strings::TrimSpace(address),
                                                           strings::TrimSpace(token)));
  if (print) {
    out << url << '\n';
    out.flush();
    return Ok();
  }
  // An interrupt ends the wait, not the command: the page is still removed.
  platform::SignalCatcher signals;
  const Context ticketLife = signals.context().withDeadline(asked + kTicketLife);
  return OpenThroughPage(ticketLife, url, tokenPath.parent_path(), openInBrowser);
}

}  // namespace brelt::service
