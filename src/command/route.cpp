/*
 * Turns the outcome of a command into one CommandReply that carries status, reply text, journal
 * event and log kind together. HandleCommand passes the body to Channel::Accept; a failure there
 * and an overlong body both go through refused(), which picks the status and shortens the outside
 * text. A closed channel and an unreadable body bypass that path and carry no event.
 * LogCommandReply runs later and works from the finished reply.
 */
#include "command/route.h"

#include <fmt/format.h>

#include "command/errors.h"
#include "oslayer/os.h"

namespace brelt::command {

namespace {

// The op and the reason of a refused command come from outside (a reason
// may quote the op): journal and log keep a bounded prefix of each, cut at a
// character boundary, with "…" when cut.
constexpr size_t kShownOpBytes = 64;
constexpr size_t kShownReasonBytes = 256;

// Steps back from `limit` while the first dropped byte is a UTF-8 continuation byte, so no
// character is split. With limit 64 and a two-byte character at bytes 63 and 64, the cut moves to
// 63. The "…" comes on top of the limit.
std::string prefixOf(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

// A refusal: the status of `err`, its message, the journal event and the log
// record of a refused command. `signedBy`: the signature had been verified.
CommandReply refused(std::string_view op, const Error& err, bool signedBy) {
  CommandReply r;
  r.Fold = !signedBy;
  r.Op = prefixOf(op, kShownOpBytes);
  // The full size is kept because `Op` may be cut; LogCommandReply compares it with kShownOpBytes
  // to tell whether it was.
  r.OpLength = op.size();
  r.Status = CommandStatus(err);
  // The client gets the whole message; only the journal's "reason" is shortened.
  r.ErrorText = err.message();
  logs::Event ev = logs::New("command", "команда отклонена").With("op", r.Op);
  if (op.size() > kShownOpBytes) ev = std::move(ev).With("op_len", fmt::format("{}", op.size()));
  r.Event = std::move(ev).With("reason", prefixOf(err.message(), kShownReasonBytes));
  r.Log = CommandReply::LogKind::Refused;
  return r;
}

}  // namespace

int CommandStatus(const Error& err) {
  if (err.is(ErrBadEnvelope) || err.is(ErrNoOp) || err.is(ErrNoNonce) || err.is(ErrUnknownOp) ||
      err.is(ErrTooLong)) {
    return 400;
  }
  if (err.is(ErrNoSignature) || err.is(ErrBadSignature)) return 401;
  if (err.is(ErrExpired)) return 403;
  if (err.is(ErrReplay)) return 409;
  if (err.is(oslayer::ErrNotImplemented)) return 501;
  // An error that matches none of the kinds above counts as a failure on the service's side, not
  // the sender's.
  return 500;
}

// `ErrorText` alone chooses the shape of the reply; `Status` is not consulted.
void CommandReply::write(json::Writer& w) const {
  w.beginObject();
  if (ErrorText) {
    w.member("error", *ErrorText);
  } else {
    w.member("op", Op).member("result", ResultText);
  }
  w.endObject();
}

CommandReply HandleCommand(const Channel* channel, const Context& ctx, std::string_view body) {
  CommandReply r;
  if (channel == nullptr) {
    r.Status = 503;
    r.ErrorText = "командный канал закрыт (нет корня доверия в сборке)";
    r.Log = CommandReply::LogKind::ChannelClosed;
    return r;
  }
  AcceptOutcome out = channel->Accept(ctx, body.substr(0, kMaxCommandBody));
  // `out.Signed` decides folding: a refusal after the signature was verified gets its own journal
  // entry.
  if (!out.Outcome.has_value()) return refused(out.Op, out.Outcome.error(), out.Signed);
  r.Op = out.Op;
  r.ResultText = *out.Outcome;
  r.Event = logs::New("command", "команда исполнена").With("op", r.Op).With("result", r.ResultText);
  r.Log = CommandReply::LogKind::Executed;
  return r;
}

CommandReply CommandBodyTooLarge() {
  // Wrapping ErrBadEnvelope lets CommandStatus answer 400 while the text names the limit. The op
  // is empty because nothing was decoded.
  return refused("",
                 Error::withCause(fmt::format("{}: тело длиннее {} байт", ErrBadEnvelope.message(), kMaxCommandBody),
                                  ErrBadEnvelope),
                 false);
}

CommandReply CommandBodyUnreadable() {
  // `Log` stays None and `Event` unset, so LogCommandReply writes nothing for this reply.
  CommandReply r;
  r.Status = 400;
  r.ErrorText = "тело команды не прочитано";
  return r;
}

void LogCommandReply(const log::Logger& logger, const CommandReply& reply, std::string_view remote) {
  switch (reply.Log) {
    case CommandReply::LogKind::None:
      return;
    case CommandReply::LogKind::ChannelClosed:
      logger.warn("команда отклонена: канал закрыт (нет корня доверия)", {{"remote", remote}});
      return;
    case CommandReply::LogKind::Refused:
      // Same threshold as in refused(): an op of 64 bytes is logged alone, one of 65 with its
      // "op_len".
      if (reply.OpLength > kShownOpBytes) {
        logger.warn("команда отклонена",
                    {{"op", reply.Op}, {"op_len", reply.OpLength}, {"status", reply.Status}, {"remote", remote}});
        return;
      }
      logger.warn("команда отклонена", {{"op", reply.Op}, {"status", reply.Status}, {"remote", remote}});
      return;
    case CommandReply::LogKind::Executed:
      logger.info("команда исполнена", {{"op", reply.Op}, {"remote", remote}});
      return;
  }
}

}  // namespace brelt::command
