/*
 * One loop holds mu_ for quit_ and the waits, and lets go of it for calls into connections and the
 * pool. Each pass expires late first requests, then either parks or waits out a turn and checks
 * running requests against what the previous turn saw.
 */
#include "http/watcher.h"

#include <algorithm>
#include <map>
#include <vector>

namespace brelt::http::detail {

void Watcher::stop() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watcher::run() {
  using Clock = std::chrono::steady_clock;
  std::map<uint64_t, uint64_t> seen;
  int quiet = 0;
  std::unique_lock lk(mu_);
  while (!quit_) {
    lk.unlock();
    const Clock::time_point nextDeadline = conns_.expireFirstRequests(Clock::now());
    lk.lock();
    if (busy()) {
      quiet = 0;
    } else if (++quiet >= kTurnsBeforeSleep) {
      // Set before the predicate reads the counters, so work counted before its wake() call is
      // either seen here or finds parked_ true and notifies.
      parked_.store(true);
      if (nextDeadline == Clock::time_point::max()) {
        cv_.wait(lk, [&] { return quit_ || busy() || srv_.fresh.load() > 0; });
      } else {
        cv_.wait_until(lk, nextDeadline, [&] { return quit_ || busy(); });
      }
      parked_.store(false);
      quiet = 0;
      seen.clear();
      pool_.forgetTurn();
      continue;
    }
    cv_.wait_until(lk, std::min(Clock::now() + kTurn, nextDeadline), [this] { return quit_; });
    if (quit_) break;
    lk.unlock();
    pool_.turn();
    if (srv_.handling.load() == 0) {
      seen.clear();
      lk.lock();
      continue;
    }
    // Rebuilt each turn, so ids of closed connections drop out.
    std::map<uint64_t, uint64_t> next;
    for (const auto& conn : conns_.snapshot()) {
      uint64_t s = seen.contains(conn->id()) ? seen[conn->id()] : 0;
      conn->watchTurn(s);
      next[conn->id()] = s;
    }
    seen.swap(next);
    lk.lock();
  }
}

}  // namespace brelt::http::detail
