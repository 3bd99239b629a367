// Everything the service's command route does besides moving bytes: the
// status for each refusal, the JSON reply, the journal event and the log
// record. The route reads at most kMaxCommandBody bytes of the body, calls
// HandleCommand (CommandBodyTooLarge for a longer body, CommandBodyUnreadable
// when reading failed), records `Event` when present (folded when `Fold`
// says so), calls LogCommandReply with the client's address, and writes
// `Status` with the reply's JSON.
//
// THREAD-SAFETY: HandleCommand may run on many threads (see Channel).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "command/channel.h"
#include "logs/event.h"

namespace brelt::command {

inline constexpr size_t kMaxCommandBody = 65536;

// commandStatus: 400 bad envelope, no op, no nonce, unknown op, too long; 401 no or bad
// signature; 403 expired; 409 replay; 501 not implemented; 500 otherwise.
int CommandStatus(const Error& err);

struct CommandReply {
  enum class LogKind { None, ChannelClosed, Refused, Executed };

  int Status = 200;
  // Of a refusal: at most 64 bytes of the untrusted op, "…" when cut, and
  // the op's whole length, which the log and journal add when it was cut.
  std::string Op;
  size_t OpLength = 0;
  std::string ResultText;
  std::optional<std::string> ErrorText;  // set: the reply is {"error": …}
  std::optional<logs::Event> Event;      // to record in the journal
  // The event is a refusal of something nobody signed: anyone on the machine
  // can cause it, so it is recorded folded with its repeats
  // (Recorder::RecordFolded). Never set for a signed envelope.
  bool Fold = false;
  LogKind Log = LogKind::None;

  // {"op":…,"result":…} on success, {"error":…} otherwise.
  void write(json::Writer& w) const;
};

// `channel` null: the channel could not be built at start (503, nothing
// journaled). A body longer than kMaxCommandBody is cut there.
CommandReply HandleCommand(const Channel* channel, const Context& ctx, std::string_view body);

// The reply when the request body could not be read.
CommandReply CommandBodyUnreadable();

// The reply for a body longer than kMaxCommandBody: refused as an envelope
// that does not decode (400, journaled and logged as every refusal), without
// judging a cut-off prefix.
CommandReply CommandBodyTooLarge();

// The route's log record for `reply`, with the client's address.
void LogCommandReply(const log::Logger& logger, const CommandReply& reply, std::string_view remote);

}  // namespace brelt::command
