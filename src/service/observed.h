// The latest reading of one kind of state (the protection status, the
// external address, ...) with its age, and the one reading of that kind that
// may run at a time.
//
// Reading the desktop is slow (on Windows every seam call starts PowerShell or
// a tool, about half a second), and the window asks several routes at once
// when it opens. So a route answers from the kept reading at once, with its
// age, and a reading that is no longer fresh is repeated in the background;
// only when nothing was ever read does a caller wait for the first reading.
//
// A reading runs on a thread of its own under a context of its own: a caller
// that stops waiting (its request was cancelled, its deadline passed) leaves
// the reading running for the others and for the next caller. The reading's
// context ends only when the Observed is destroyed; a reading cut short that
// way is not kept.
//
// THREAD-SAFETY: every member may be called from any thread. The destructor
// stops a running reading and waits for its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/json.h"

namespace brelt::service {

// A reading younger than this is not repeated.
inline constexpr std::chrono::seconds kFreshFor{30};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// How old an answer is.
using Age = std::chrono::steady_clock::duration;

// "observed_at" (the moment the answer was read, in the program's JSON form
// of an instant, UTC) and "age_seconds" (whole seconds since), as members of
// the object being written.
void writeAge(json::Writer& w, Age age);

// Why a caller got no reading.
enum class Miss {
  Busy,  // another caller's reading runs and this caller may not share it
  Cut,   // the caller's context ended before any reading came
};

// What a caller asks for.
enum class Want {
  Latest,  // the kept reading at once, whatever its age
  Fresh,   // a reading younger than kFreshFor, waited for when there is none
};

template <class T>
class Observed {
 public:
  using Read = std::function<T(const Context&)>;

  struct Seen {
    T value;
    Age age;
  };

  // `read` makes one reading within the context it is given, which ends
  // after `timeout` or when the Observed is destroyed.
  Observed(Read read, SteadyClock clock, std::chrono::steady_clock::duration timeout)
      : read_(std::move(read)), clock_(std::move(clock)), timeout_(timeout) {}
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;
  ~Observed() { stop(); }

  // Starts a reading unless one runs or the kept one will do for `want`;
  // never waits. A caller that needs several kinds begins them all first, so
  // that their readings run side by side.
  void Begin(Want want) {
    std::lock_guard lock(mu_);
    if (!enough(want)) startLocked();
  }

  // Latest: the kept reading at once (a stale one starts a reading in the
  // background); with none kept, the first reading, waited for within `ctx`.
  // Fresh: the kept reading while it is fresh, else the running or a new
  // reading, waited for within `ctx`; `share` false answers Busy instead of
  // waiting for a reading another caller started.
  std::expected<Seen, Miss> Get(const Context& ctx, Want want = Want::Latest, bool share = true) {
    std::unique_lock lock(mu_);
    if (enough(want)) {
      if (!freshLocked()) startLocked();
      return Seen{last_->value, clock_() - last_->at};
    }
    if (running_ && !share) return std::unexpected(Miss::Busy);
    startLocked();
    // The reading that answers this caller is the running one, or the one
    // queued after it by Refresh.
    const uint64_t target = finished_ + (again_ ? 2 : 1);
    if (!waitLocked(lock, ctx, [&] { return finished_ >= target; }) || !last_) return std::unexpected(Miss::Cut);
    return Seen{last_->value, clock_() - last_->at};
  }

  // A reading runs now, after any running one: what was kept may be wrong
  // (the watchdog repaired something). The kept reading stays the answer of
  // Latest until the new one comes.
  void Refresh() {
    std::lock_guard lock(mu_);
    stale_ = true;
    if (running_) {
      again_ = true;
      return;
    }
    startLocked();
  }

  // Whether a reading runs now.
  bool Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

  // Waits within `ctx` until no reading runs; false when `ctx` ended first.
  bool WaitIdle(const Context& ctx) {
    std::unique_lock lock(mu_);
    return waitLocked(lock, ctx, [&] { return !running_; });
  }

 private:
  struct Kept {
    T value;
    std::chrono::steady_clock::time_point at;
  };

  bool freshLocked() const { return last_ && !stale_ && clock_() - last_->at < kFreshFor; }
  bool enough(Want want) const { return want == Want::Latest ? last_.has_value() : freshLocked(); }

  void startLocked() {
    if (running_) return;
    running_ = true;
    // A thread left from an earlier reading has finished its work: it cleared
    // running_ as its last step under the mutex.
    if (worker_.joinable()) worker_.join();
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  void run(std::stop_token stop) {
    for (;;) {
      T value = read_(Context::FromStopToken(stop).withTimeout(timeout_));
      std::lock_guard lock(mu_);
      ++finished_;
      if (!stop.stop_requested()) {
        last_ = Kept{std::move(value), clock_()};
        stale_ = false;
      }
      if (!again_ || stop.stop_requested()) {
        again_ = false;
        running_ = false;
        cv_.notify_all();
        return;
      }
      again_ = false;
      stale_ = true;
      cv_.notify_all();
    }
  }

  template <class Pred>
  bool waitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, Pred pred) {
    if (std::optional<Context::Clock::time_point> deadline = ctx.deadline()) {
      return cv_.wait_until(lock, ctx.stopToken(), *deadline, pred);
    }
    return cv_.wait(lock, ctx.stopToken(), pred);
  }

  void stop() {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
  }

  const Read read_;
  const SteadyClock clock_;
  const std::chrono::steady_clock::duration timeout_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Kept> last_;
  bool stale_ = false;    // kept, but no longer to be trusted as fresh
  bool running_ = false;  // a reading runs on worker_
  bool again_ = false;    // one more reading after the running one
  uint64_t finished_ = 0;
  std::jthread worker_;
};

}  // namespace brelt::service
