// Inside the http module only: a connection's socket as Beast's synchronous
// reads and writes see it. The socket is non-blocking, and where it would
// block the stream waits for it until its deadline (none: as long as it
// takes). A socket shut down from another thread, after abort(), ends the
// wait at once.
//
// THREAD-SAFETY: reads, writes and deadlines belong to the thread that holds
// the connection; abort() may come from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/detail/buffer_sequence_adapter.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace brelt::http::detail {

class DeadlineStream {
 public:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  explicit DeadlineStream(boost::asio::ip::tcp::socket& sock) : sock_(sock) {}

  void expiresAt(Clock::time_point t) { deadline_ = t; }
  void expiresAfter(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }
  // Ends every wait from now on; any thread, before shutting the socket down.
  void abort() { aborted_.store(true); }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    namespace asio = boost::asio;
    asio::detail::buffer_sequence_adapter<asio::mutable_buffer, Buffers> bufs(b);
    if (bufs.all_empty()) {
      ec = {};
      return 0;
    }
    for (;;) {
      auto n = asio::detail::socket_ops::recv(sock_.native_handle(), bufs.buffers(), bufs.count(), 0, ec);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) return 0;
      if (!wait(true, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, error_code& ec) {
    namespace asio = boost::asio;
    asio::detail::buffer_sequence_adapter<asio::const_buffer, Buffers> bufs(b);
    if (bufs.all_empty()) {
      ec = {};
      return 0;
    }
    for (;;) {
      auto n = asio::detail::socket_ops::send(sock_.native_handle(), bufs.buffers(), bufs.count(), 0, ec);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return 0;
      if (!wait(false, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    error_code ec;
    std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool wait(bool forRead, error_code& ec) {
    namespace asio = boost::asio;
    namespace ops = boost::asio::detail::socket_ops;
    for (;;) {
      if (aborted_.load()) {
        ec = asio::error::operation_aborted;
        return false;
      }
      int msec = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) {
          ec = asio::error::timed_out;
          return false;
        }
        msec = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      bool sliced = false;
#ifdef _WIN32
      // A socket shut down from another thread does not always end a wait
      // already begun there, so the wait looks at the abort flag in turns.
      if (msec < 0 || msec > kAbortSliceMs) {
        msec = kAbortSliceMs;
        sliced = true;
      }
#endif
      int r = forRead ? ops::poll_read(sock_.native_handle(), 0, msec, ec)
                      : ops::poll_write(sock_.native_handle(), 0, msec, ec);
      if (r < 0) return false;
      if (r == 0) {
        if (sliced) continue;
        ec = asio::error::timed_out;
        return false;
      }
      ec = {};
      return true;
    }
  }

  static constexpr int kAbortSliceMs = 200;

  boost::asio::ip::tcp::socket& sock_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> aborted_{false};
};

}  // namespace brelt::http::detail
