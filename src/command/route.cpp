#include "command/route.h"

#include "command/errors.h"
#include "oslayer/os.h"

namespace brelt::command {

int CommandStatus(const Error& err) {
  if (err.is(ErrBadEnvelope) || err.is(ErrNoOp) || err.is(ErrNoNonce) || err.is(ErrUnknownOp) ||
      err.is(ErrTooLong)) {
    return 400;
  }
  if (err.is(ErrNoSignature) || err.is(ErrBadSignature)) return 401;
  if (err.is(ErrExpired)) return 403;
  if (err.is(ErrReplay)) return 409;
  if (err.is(oslayer::ErrNotImplemented)) return 501;
  return 500;
}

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
  r.Op = out.Op;
  if (!out.Outcome.has_value()) {
    const Error& err = out.Outcome.error();
    r.Status = CommandStatus(err);
    r.ErrorText = err.message();
    r.Event = logs::New("command", "команда отклонена").With("op", r.Op).With("reason", err.message());
    r.Log = CommandReply::LogKind::Refused;
    return r;
  }
  r.ResultText = *out.Outcome;
  r.Event = logs::New("command", "команда исполнена").With("op", r.Op).With("result", r.ResultText);
  r.Log = CommandReply::LogKind::Executed;
  return r;
}

CommandReply CommandBodyUnreadable() {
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
      logger.warn("команда отклонена", {{"op", reply.Op}, {"status", reply.Status}, {"remote", remote}});
      return;
    case CommandReply::LogKind::Executed:
      logger.info("команда исполнена", {{"op", reply.Op}, {"remote", remote}});
      return;
  }
}

}  // namespace brelt::command
