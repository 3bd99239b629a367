#include "http/pool.h"

#include <algorithm>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace brelt::http::detail {
namespace {

std::size_t cpuThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
}

}  // namespace

Pool::Pool(Poller& poller, std::size_t maxThreads, std::function<void(void*)> serve,
           std::function<void()> leftToServe)
    : poller_(poller),
      cpus_(cpuThreads()),
      maxThreads_(maxThreads),
      serve_(std::move(serve)),
      leftToServe_(std::move(leftToServe)) {}

void Pool::worker() {
  waitWord_.fetch_add(kWaiting);
  for (;;) {
    void* tag = nullptr;
    const Poller::Woken woken = poller_.Wait(kLinger, tag);
    if (woken == Poller::Woken::kStopped) {
      waitWord_.fetch_sub(kWaiting);
      break;
    }
    if (woken == Poller::Woken::kTimedOut) {
      // Ends only while another thread is left waiting.
      uint64_t w = waitWord_.load();
      bool leave = false;
      while (waitingOf(w) >= 2 && !(leave = waitWord_.compare_exchange_weak(w, w - kWaiting))) {
      }
      if (leave) break;
      continue;
    }
    // The last waiting thread leaves to serve: another takes its place.
    if (waitingOf(waitWord_.fetch_sub(kWaiting)) == 1) grow(false);
    leftToServe_();
    serve_(tag);
    waitWord_.fetch_add(kWaiting + kCameBack);
  }
  threadEnded();
}

bool Pool::grow(bool beyondCpus) {
  const std::size_t limit = beyondCpus ? maxThreads_ : cpus_;
  if (threads_.load() >= limit) return false;
  std::lock_guard lk(mu_);
  if (stopped_ || threads_.load() >= limit) return false;
  threads_.fetch_add(1);
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::exception&) {
    threads_.fetch_sub(1);
    return false;
  }
  return true;
}

void Pool::threadEnded() {
  bool last;
  {
    std::lock_guard lk(mu_);
    last = threads_.fetch_sub(1) == 2 && !stopped_;
    ended_.notify_all();
  }
#ifdef __GLIBC__
  // The pool is back to its one thread after a load: what the others
  // allocated and freed goes back to the system instead of staying resident
  // in their arenas.
  if (last) malloc_trim(0);
#else
  (void)last;
#endif
}

// No thread waited at either end of the turn, and none came back to wait in
// between: more threads, half as many again as there are, so that many
// requests that run long are caught up with in a few turns.
void Pool::turn() {
  const uint64_t w = waitWord_.load();
  const bool noneWaiting = waitingOf(w) == 0;
  if (noneWaiting && noneWaitingBefore_ && cameBackBefore_ == cameBackOf(w)) {
    for (std::size_t more = std::max<std::size_t>(1, threads_.load() / 2); more > 0 && grow(true); --more) {
    }
  }
  noneWaitingBefore_ = noneWaiting;
  cameBackBefore_ = cameBackOf(w);
}

void Pool::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  poller_.Stop();
  std::unique_lock lk(mu_);
  ended_.wait(lk, [this] { return threads_.load() == 0; });
}

}  // namespace brelt::http::detail
