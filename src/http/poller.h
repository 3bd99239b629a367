// Readiness of many sockets, told to whichever thread waits for it.
//
// A socket is armed for one report: once Wait has told one thread that it can
// be read (or has ended), it stays quiet until that thread arms it again. So
// only one thread at a time ever deals with a socket, without a lock.
//
// Linux: one epoll set shared by the waiting threads (one-shot events); a
// report wakes one waiting thread only. Elsewhere (Windows): one thread polls
// the armed sockets and hands each report to a waiting thread.
//
// THREAD-SAFETY: every member may be called from any thread.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/detail/socket_types.hpp>

#include "base/error.h"

namespace brelt::http::detail {

class Poller {
 public:
  using Handle = boost::asio::detail::socket_type;

  enum class Woken {
    kReady,     // `tag` names the socket that can be read
    kTimedOut,  // nothing in the time given
    kStopped,   // Stop was called
  };

  static Result<std::unique_ptr<Poller>> New();
  virtual ~Poller() = default;

  // Registers a socket, armed. `tag` comes back from Wait.
  virtual ::brelt::Status Add(Handle h, void* tag) = 0;
  // Arms a socket again after its report.
  virtual ::brelt::Status Arm(Handle h, void* tag) = 0;
  // Forgets a socket; before it is closed, by the thread that holds its
  // report (or while it was never reported).
  virtual void Remove(Handle h) = 0;
  // After another thread shut an armed socket down (or one about to be
  // armed): makes sure it is reported, at once or when it is armed. Linux
  // reports a socket shut down by itself; a poll elsewhere may not.
  virtual void Report(Handle h) = 0;
  // Blocks until an armed socket is ready, `timeout` passes, or Stop.
  virtual Woken Wait(std::chrono::milliseconds timeout, void*& tag) = 0;
  // Every Wait, now and later, returns kStopped.
  virtual void Stop() = 0;
};

}  // namespace brelt::http::detail
