/*
 * Turns one HTTP request into a command reply, then journals, logs and sends it. Whichever branch
 * builds the reply, it leaves through the same tail.
 */
#include "service/command_route.h"

#include "command/route.h"

namespace brelt::service {

http::Response handleCommand(const command::Channel* channel, const EventLog& events, const http::Request& req) {
  command::CommandReply reply;
  if (channel == nullptr) {
    reply = command::HandleCommand(nullptr, req.ctx, {});
  } else if (Result<std::string_view> body = req.ReadBody(command::kMaxCommandBody); body.has_value()) {
    reply = command::HandleCommand(channel, req.ctx, *body);
  } else if (body.error().is(http::ErrBodyTooLarge)) {
    reply = command::CommandBodyTooLarge();
  } else {
    reply = command::CommandBodyUnreadable();
  }
  // Event is optional: a reply without one adds no journal entry but is still logged below.
  if (reply.Event) {
    if (reply.Fold) {
      events.recordFolded(*reply.Event);
    } else {
      events.recordEvent(*reply.Event);
    }
  }
  command::LogCommandReply(events.log, reply, req.remote);
  return jsonReply(reply.Status, reply);
}

}  // namespace brelt::service
