// Inside the http module only: the watcher thread of one HTTP server. It
// closes connections whose first request has not come within the header
// time-out, notices clients that go away while their request runs (it looks
// only at requests that have run for one of its turns, so quick ones never
// see it), and lets the pool grow when every thread stayed busy for a turn.
// It turns every kTurn while requests run or threads are busy, and sleeps
// while there is nothing to look at, waking for the first first-request
// deadline or when wake() is called.
//
// State: under mu_, `quit_`; `parked_` (atomic) tells the threads that start
// work whether it sleeps, so that they take mu_ only then. What the last
// turn saw running is the watcher thread's own.
//
// Lock order: mu_ is taken alone; the watcher lets go of it before it looks
// at connections or the pool.
//
// THREAD-SAFETY: wake() from any thread; start and stop from the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/connections.h"
#include "http/pool.h"
#include "http/server_shared.h"

namespace brelt::http::detail {

class Watcher {
 public:
  static constexpr auto kTurn = std::chrono::milliseconds(100);
  // Quiet turns before it sleeps until there is work again.
  static constexpr int kTurnsBeforeSleep = 20;

  Watcher(ServerShared& srv, Connections& conns, Pool& pool) : srv_(srv), conns_(conns), pool_(pool) {}

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Ends the thread and waits for it.
  void stop();
  // Work began: a sleeping watcher wakes.
  void wake() {
    if (!parked_.load()) return;
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

 private:
  void run();
  bool busy() const { return srv_.handling.load() > 0 || pool_.busy(); }

  ServerShared& srv_;
  Connections& conns_;
  Pool& pool_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;  // work for a sleeping watcher, or the end
  bool quit_ = false;
  std::atomic<bool> parked_{false};
};

}  // namespace brelt::http::detail
