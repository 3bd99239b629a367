/*
 * Maps a failed desktop read to an error reply, 501 or 502, that names what was read but never
 * carries the error's own text.
 */
#include "service/seam_read.h"

#include <fmt/format.h>

#include "oslayer/os.h"
#include "service/reply.h"

namespace brelt::service {

http::Response stateFail(const log::Logger& log, std::string_view what, const Error& err) {
  if (err.is(oslayer::ErrNotImplemented)) {
    return errorReply(501, fmt::format("{}: ОС-часть ещё не реализована (ОС-seam; живое — гейт Mac)", what));
  }
  if (err.is(ErrUnexpectedFormat)) {
    log.warn("неожиданный формат вывода", {{"what", what}, {"err", err.message()}});
    return errorReply(502, fmt::format("{}: неожиданный формат вывода скрипта", what));
  }
  // Any other error ends here, and its message is left out of the log too.
  log.warn("не удалось получить", {{"what", what}});
  return errorReply(502, fmt::format("{}: не удалось получить", what));
}

}  // namespace brelt::service
