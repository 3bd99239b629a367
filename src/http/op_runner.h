// Inside the http module only (it brings in Asio): runs asynchronous
// operations one at a time on a private io_context on the calling thread,
// so that a blocking-looking call still ends when its context stops or its
// deadline passes. On either, `abort` (which closes the socket in use) runs
// on the calling thread inside the operation's wait.
//
// THREAD-SAFETY: one OpRunner per call on one thread; the context may be
// stopped from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "base/error.h"

namespace brelt::http::detail {

class OpRunner {
 public:
  using error_code = boost::system::error_code;

  OpRunner(boost::asio::io_context& io, const Context& ctx, std::optional<Context::Clock::time_point> deadline,
           std::function<void()> abort)
      : io_(io), timer_(io), abort_(std::move(abort)) {
    io_.restart();
    if (deadline) {
      timer_.expires_at(*deadline);
      timer_.async_wait([this](error_code ec) {
        if (!ec) {
          timedOut_ = true;
          abort_();
        }
      });
    }
    stop_.emplace(ctx.stopToken(), [this] {
      boost::asio::post(io_, [this] {
        canceled_ = true;
        abort_();
      });
    });
  }

  ~OpRunner() {
    stop_.reset();
    timer_.cancel();
    io_.restart();
    io_.poll();
  }

  OpRunner(const OpRunner&) = delete;
  OpRunner& operator=(const OpRunner&) = delete;

  // `start(handler)` begins one operation; returns its outcome. An operation
  // begun after the context ended is aborted at once.
  template <class Start>
  error_code run(Start&& start) {
    error_code result;
    bool done = false;
    auto handler = [&result, &done](error_code ec, auto&&...) {
      result = ec;
      done = true;
    };
    start(handler);
    if (timedOut_ || canceled_) abort_();
    io_.restart();
    while (!done && io_.run_one() > 0) {
    }
    return result;
  }

  bool timedOut() const { return timedOut_; }
  bool canceled() const { return canceled_; }
  // The context's error for a stop or the deadline; nullopt otherwise.
  std::optional<Error> why() const {
    if (canceled_) return ErrCanceled;
    if (timedOut_) return ErrDeadlineExceeded;
    return std::nullopt;
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  std::function<void()> abort_;
  bool timedOut_ = false;
  bool canceled_ = false;
  std::optional<std::stop_callback<std::function<void()>>> stop_;
};

}  // namespace brelt::http::detail
