// The host build's web request: the program's own HTTP client (plain http).
#include <fmt/format.h>

#include "base/strings.h"
#include "http/client.h"
#include "oslayer/web.h"

namespace brelt::oslayer::internal {

Result<WebReply> webGet(const Context& ctx, std::string_view url, std::chrono::milliseconds timeout,
                        std::size_t maxBody) {
  std::string host = urlHost(url);
  if (strings::ToLowerAscii(url.substr(0, 7)) != "http://") {
    return Failf("веб-запрос к {}: эта сборка ходит только по http:// (https — в сборке для Windows)",
                 host.empty() ? std::string("?") : host);
  }
  http::Client client(timeout);
  http::ClientRequest req;
  req.url = std::string(url);
  // The client's limit is one byte above the caller's, so a body of exactly maxBody bytes passes
  // the check below, while with maxBody 100 a body of 101 bytes is refused.
  req.maxBody = maxBody + 1;
  auto reply = client.Do(ctx, req);
  if (!reply.has_value()) return FailWrap(fmt::format("веб-запрос к {}", host), reply.error());
  if (reply->body.size() > maxBody) return Failf("веб-запрос к {}: ответ длиннее {} байт", host, maxBody);
  return WebReply{reply->status, reply->headers.Get("Location"), std::move(reply->body)};
}

}  // namespace brelt::oslayer::internal
