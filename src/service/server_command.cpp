// The signed command route. The outer layer of the pipeline sends POST
// "/api/v1/command" here without asking for the token: the envelope's
// signature is the credential. Everything besides moving bytes (the checks,
// the status of each refusal, the journal event, the log record) lives in
// command/route.h, so that the route's behaviour is tested without a server.
#include "command/route.h"
#include "service/server.h"

namespace brelt::service {

void Server::handleCommand(const http::Request& req, http::Response& res) {
  // The server has already read the whole body (its own cap is larger); the
  // route judges at most kMaxCommandBody bytes of it, and a longer envelope
  // then fails to decode.
  command::CommandReply reply = command::HandleCommand(cmd_.get(), req.ctx, req.ReadBody(command::kMaxCommandBody));
  if (reply.Event) recordEvent(*reply.Event);
  command::LogCommandReply(log_, reply, req.remote);
  writeJSON(res, reply.Status, reply);
}

int Server::commandStatus(const Error& err) { return command::CommandStatus(err); }

}  // namespace brelt::service
