// Inside the http module only: the connection threads of one HTTP server.
// Each waits on the poller, hands what it reports to `serve` (the listening
// socket or a connection with a request waiting), and comes back to wait. A
// connection between requests holds no thread, and a thread that finds
// another report waiting when it is done goes on without sleeping.
//
// Sizing: one thread waits at all times. Whenever the last one leaves to
// serve, another starts — at once up to the number of CPUs; beyond that
// only when the watcher (turn(), every tenth of a second while the server
// is busy) saw no thread waiting for a whole turn and none come back, and
// then half as many again as there are, up to `maxThreads`. So requests
// that run long, or clients that send a head slowly, never keep a new
// client waiting. Threads beyond one end after waiting kLinger in vain.
//
// State: `waitWord_` (atomic) holds the threads waiting now (low half) and
// how many times one came back to wait (high half, wrapping); `threads_`
// (atomic) the threads alive. Under mu_: `stopped_`, after which none
// starts, and `ended_`, told when a thread ends. The turn's memory
// (`noneWaitingBefore_`, `cameBackBefore_`) is the watcher's alone.
//
// Lock order: mu_ is taken alone; `serve` and `leftToServe` run outside it.
//
// THREAD-SAFETY: every member may be called from any thread, turn() from
// the watcher only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "http/poller.h"

namespace brelt::http::detail {

class Pool {
 public:
  static constexpr auto kLinger = std::chrono::seconds(10);

  // `serve(tag)` handles one report; `leftToServe` is told whenever a
  // thread stops waiting to serve (the watcher may be asleep).
  Pool(Poller& poller, std::size_t maxThreads, std::function<void(void*)> serve, std::function<void()> leftToServe);

  // Starts a thread: up to the number of CPUs, or `beyondCpus` up to
  // maxThreads. False when none was started.
  bool grow(bool beyondCpus);
  // A thread is away serving (or about to start): the watcher stays awake.
  bool busy() const { return waitingOf(waitWord_.load()) < threads_.load(); }
  // The watcher, once a turn: more threads when every one was busy through
  // the turn.
  void turn();
  // The watcher slept: the turn before it tells nothing.
  void forgetTurn() { noneWaitingBefore_ = false; }
  // No thread starts any more, every waiting one is told to end, and this
  // returns once all have ended.
  void stop();

 private:
  static constexpr uint64_t kWaiting = 1;
  static constexpr uint64_t kCameBack = uint64_t{1} << 32;
  static uint32_t waitingOf(uint64_t w) { return static_cast<uint32_t>(w); }
  static uint32_t cameBackOf(uint64_t w) { return static_cast<uint32_t>(w >> 32); }

  void worker();
  void threadEnded();

  Poller& poller_;
  const std::size_t cpus_;
  const std::size_t maxThreads_;
  std::function<void(void*)> serve_;
  std::function<void()> leftToServe_;
  std::atomic<uint64_t> waitWord_{0};
  std::atomic<std::size_t> threads_{0};
  std::mutex mu_;
  std::condition_variable ended_;
  bool stopped_ = false;
  // The watcher's: at the last turn no thread waited, and how many had come back by then.
  bool noneWaitingBefore_ = false;
  uint32_t cameBackBefore_ = 0;
};

}  // namespace brelt::http::detail
