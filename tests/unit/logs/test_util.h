// Small helpers for the journal tests: readable instants, a transfer held
// in flight, and a text split into lines. Folders, environment and files come from support/support.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "logs/instant.h"

namespace brelt::logs {

// Readable instants in test failures.
inline void PrintTo(const Instant& t, std::ostream* os) { *os << t.String(); }

}  // namespace brelt::logs

namespace brelt::logs::testing {

// The instant at `tod` into the civil day y-m-d at UTC offset `offset`.
inline Instant at(int y, unsigned m, unsigned d, std::chrono::nanoseconds tod,
                  std::chrono::seconds offset = std::chrono::seconds{0}) {
  using namespace std::chrono;
  return Instant::FromCivil(year{y} / month{m} / day{d}, tod, offset);
}

// Holds a transfer in flight until the test lets it go: a transport
// stand-in calls enter() inside Send.
class Hold {
 public:
  void enter() {
    std::unique_lock lk(mu_);
    inFlight_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }
  void awaitInFlight() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return inFlight_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // For a helper thread: lets the transfer go once the test has released it
  // (true), or after `grace` if it never does (false), so that a test whose
  // thread is stuck behind the held transfer fails instead of hanging.
  bool releaseAfter(std::chrono::seconds grace) {
    std::unique_lock lk(mu_);
    bool byTest = cv_.wait_for(lk, grace, [&] { return released_; });
    released_ = true;
    cv_.notify_all();
    return byTest;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool inFlight_ = false, released_ = false;
};

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view l : strings::Split(text, '\n')) out.emplace_back(l);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace brelt::logs::testing
