/*
 * Maps seam errors to HTTP failure replies and the "fresh" query value to a Want.
 */
#include "service/desktop_read.h"

#include <fmt/format.h>

#include "oslayer/os.h"
#include "service/reply.h"

namespace brelt::service {

// The match is on the text alone: fresh=true gives Latest.
Want WantOf(const http::Request& req) { return req.QueryValue("fresh") == "1" ? Want::Fresh : Want::Latest; }

http::Response stillReading(std::string_view what) {
  return errorReply(503, fmt::format("{}: проверка ещё идёт — обновите страницу через несколько секунд", what));
}

http::Response stateFail(const log::Logger& log, std::string_view what, const Error& err) {
  if (err.is(oslayer::ErrNotImplemented)) {
    return errorReply(501, fmt::format("{}: на вашем компьютере брельт пока не умеет это узнавать; на защиту это не "
                                       "влияет — это появится после обновления брельта",
                                       what));
  }
  if (err.is(ErrUnexpectedFormat)) {
    // The parser's own message reaches the log here, so a parser that quoted script output in its
    // error would put that output in the log.
    log.warn("неожиданный формат вывода", {{"what", what}, {"err", err.message()}});
    return errorReply(502, fmt::format("{}: неожиданный формат вывода скрипта", what));
  }
  log.warn("не удалось получить", {{"what", what}});
  return errorReply(502, fmt::format("{}: не удалось получить", what));
}

}  // namespace brelt::service
