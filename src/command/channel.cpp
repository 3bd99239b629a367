/*
 * Carries one request body from text to executed operation: Accept decodes it, verifies the
 * signature, checks op, nonce and time window, reserves the nonce and only then hands the payload
 * to the executor. The first failure ends the run, and the outcome's Signed flag tells whether the
 * signature had passed by then. DefaultChannelWithSwap assembles such a channel from its key,
 * replay guard and executor.
 */
#include "command/channel.h"

#include "base/unix_time.h"
#include "command/errors.h"

namespace brelt::command {

Channel::Channel(Verifier v, std::shared_ptr<ReplayReserver> guard, std::shared_ptr<Executor> exec, WallClock now,
                 std::chrono::seconds skew)
    : v_(std::move(v)), guard_(std::move(guard)), exec_(std::move(exec)), now_(std::move(now)), skew_(skew) {}

Status Channel::checkWindow(const Envelope& e, std::chrono::system_clock::time_point now) const {
  int64_t nowS = UnixSeconds(now);
  // With now at 1000 and a skew of 120, expires_at 1000 and issued_at 1120 still pass, while 999
  // or 1121 is refused.
  if (e.ExpiresAt <= 0 || e.ExpiresAt < nowS || e.IssuedAt > UnixSeconds(now + skew_)) return Fail(ErrExpired);
  return Ok();
}

AcceptOutcome Channel::Accept(const Context& ctx, std::string_view body) const {
  auto env = DecodeEnvelope(body);
  if (!env.has_value()) return {"", std::unexpected(env.error()), false};
  const std::string& op = env->Payload.Op;
  if (auto st = v_.Verify(*env); !st.has_value()) return {op, std::unexpected(st.error()), false};
  auto refuse = [&](const Error& err) { return AcceptOutcome{op, std::unexpected(err), true}; };

  if (op.empty()) return refuse(ErrNoOp);
  if (env->Nonce.empty()) return refuse(ErrNoNonce);
  // One clock reading serves the window check and the reservation, so the guard is never handed an
  // expiry already past at the time it is given.
  auto now = now_();
  if (auto st = checkWindow(*env, now); !st.has_value()) return refuse(st.error());
  if (guard_) {
    // Reserving comes after the other checks, so an envelope refused by them does not use up its
    // nonce.
    if (auto st = guard_->Reserve(env->Nonce, env->ExpiresAt, now); !st.has_value()) return refuse(st.error());
  }
  // The nonce is used up from here on, whatever the operation's outcome.
  return AcceptOutcome{op, exec_->Execute(ctx, env->Payload), true};
}

Result<Channel> DefaultChannelWithSwap(std::shared_ptr<oslayer::OS> seam, const std::filesystem::path& replayPath,
                                       std::shared_ptr<ServerSwapper> swapper) {
  BRELT_ASSIGN_OR_RETURN(PublicKey key, TrustedPublicKey());
  BRELT_ASSIGN_OR_RETURN(Verifier v, NewVerifier(key));
  BRELT_ASSIGN_OR_RETURN(std::shared_ptr<ReplayGuard> guard, NewReplayGuard(replayPath));
  auto exec = std::make_shared<SeamExecutor>();
  exec->OS = std::move(seam);
  exec->Swap = std::move(swapper);
  return Channel(std::move(v), std::move(guard), std::move(exec));
}

}  // namespace brelt::command
