// Cancellation and deadlines for operations that may block.
//
// A Context is a cheap, copyable handle: a stop token plus an optional
// deadline. Operations that wait (child processes, sockets, sleeps) take
// `const Context&` first and end early when the context is done: its stop was
// requested (a signal, a closed HTTP connection, an explicit cancel) or its
// deadline passed. Derived contexts (`withTimeout`, `withDeadline`, a
// `CancelSource`'s) stop when their parent stops and never outlive the
// parent's deadline.
//
// THREAD-SAFETY: a Context may be copied and queried from any thread;
// cancelling through a CancelSource is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace brelt {

inline const Error ErrCanceled{Error::Sentinel, "операция отменена"};
inline const Error ErrDeadlineExceeded{Error::Sentinel, "время ожидания истекло"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background() { return Context(); }

  // A context that stops when `token` is stopped, without deadline.
  static Context FromStopToken(std::stop_token token) {
    Context c;
    c.state_ = std::make_shared<State>();
    c.state_->token = std::move(token);
    return c;
  }

  // A child that also ends after `d` (or at the parent's deadline if sooner).
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }
  Context withDeadline(Clock::time_point at) const {
    Context c = *this;
    c.deadline_ = deadline_ ? std::min(*deadline_, at) : at;
    return c;
  }

  std::optional<Clock::time_point> deadline() const { return deadline_; }
  std::stop_token stopToken() const { return state_ ? state_->token : std::stop_token(); }

  bool stopRequested() const { return state_ && state_->token.stop_requested(); }
  bool deadlinePassed() const { return deadline_ && Clock::now() >= *deadline_; }
  bool done() const { return stopRequested() || deadlinePassed(); }

  // Why the context is done: ErrCanceled or ErrDeadlineExceeded. Only meaningful
  // when done() is true.
  Error err() const { return stopRequested() ? ErrCanceled : ErrDeadlineExceeded; }

  // Time left until the deadline (zero when past); nullopt without deadline.
  std::optional<Clock::duration> remaining() const {
    if (!deadline_) return std::nullopt;
    auto left = *deadline_ - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
  }

  // Sleeps for `d`, returning early when the context ends. True when the full
  // time passed, false when the context ended first.
  bool sleepFor(Clock::duration d) const { return sleepUntil(Clock::now() + d); }
  bool sleepUntil(Clock::time_point at) const {
    bool capped = deadline_ && *deadline_ < at;
    Clock::time_point until = capped ? *deadline_ : at;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    std::stop_token token = stopToken();
    cv.wait_until(lock, token, until, [] { return false; });
    return !token.stop_requested() && !capped;
  }

 private:
  friend class CancelSource;
  struct State {
    std::stop_token token;
    std::optional<std::stop_source> source;
    std::optional<std::stop_callback<std::function<void()>>> link;
  };

  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
};

// Owns the stop of a derived context: `cancel()` ends `context()` and all its
// children; the parent's stop ends it as well.
class CancelSource {
 public:
  explicit CancelSource(const Context& parent = Context::Background()) {
    auto state = std::make_shared<Context::State>();
    state->source.emplace();
    state->token = state->source->get_token();
    std::stop_source src = *state->source;
    std::stop_token parentToken = parent.stopToken();
    if (parentToken.stop_possible()) {
      state->link.emplace(parentToken, std::function<void()>([src]() mutable { src.request_stop(); }));
    }
    ctx_.state_ = std::move(state);
    ctx_.deadline_ = parent.deadline_;
  }

  const Context& context() const { return ctx_; }
  void cancel() { ctx_.state_->source->request_stop(); }

 private:
  Context ctx_;
};

}  // namespace brelt
