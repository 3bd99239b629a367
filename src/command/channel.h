// The command channel: takes a request body, decodes the envelope, checks
// signature, op, nonce and time window, reserves the nonce and carries the
// operation out.
//
// An envelope is good from `skew` (120 s) before its issued_at, by this
// machine's clock, through the whole second expires_at; neither an old
// issued_at nor a long lifetime is refused, since the operator's clock and
// lifetime are trusted once the signature is.
//
// THREAD-SAFETY: a Channel is immutable after construction; Accept may run
// on many threads (replay safety rests on the guard's own mutex).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "command/executor.h"
#include "command/replay_guard.h"
#include "command/verifier.h"
#include "oslayer/os.h"

namespace brelt::command {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::chrono::seconds kDefaultSkew{120};

// What Accept did: the op read from the body (empty when the body did not
// decode) and the operation's result text, or the refusal or failure.
// `Signed`: the envelope's signature was verified, so whatever follows was
// asked for with the operator's key; a refusal without it came from anyone.
struct AcceptOutcome {
  std::string Op;
  Result<std::string> Outcome;
  bool Signed = false;
};

class Channel {
 public:
  // `guard` may be null: the replay check is then skipped.
  Channel(Verifier v, std::shared_ptr<ReplayReserver> guard, std::shared_ptr<Executor> exec,
          WallClock now = std::chrono::system_clock::now, std::chrono::seconds skew = kDefaultSkew);

  AcceptOutcome Accept(const Context& ctx, std::string_view body) const;

 private:
  Status checkWindow(const Envelope& e, std::chrono::system_clock::time_point now) const;

  Verifier v_;
  std::shared_ptr<ReplayReserver> guard_;
  std::shared_ptr<Executor> exec_;
  WallClock now_;
  std::chrono::seconds skew_;
};

// The channel `brelt serve` runs: the build's trusted key, a replay guard
// over `replayPath` (empty: memory only), a SeamExecutor on `seam` with no
// raw runner and the given swapper (may be null), the system clock and a
// skew of 120 s. The first error is returned unchanged (ErrNoTrustedKey when
// the build trusts no key).
Result<Channel> DefaultChannelWithSwap(std::shared_ptr<oslayer::OS> seam, const std::filesystem::path& replayPath,
                                       std::shared_ptr<ServerSwapper> swapper);

}  // namespace brelt::command
