// A bare TCP client for tests that must send what a well-behaved client
// would not (nothing at all, broken requests, pipelined requests) and see
// exactly what comes back, including the server closing the connection.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace brelt::http::testing {

class RawSocket {
 public:
  explicit RawSocket(int port) : sock_(io_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address_v4("127.0.0.1"),
                                      static_cast<unsigned short>(port));
    sock_.connect(ep);
  }

  void Send(const std::string& data) { boost::asio::write(sock_, boost::asio::buffer(data)); }

  // Everything the server sends until it closes the connection, or until
  // `limit` passes (then `closed` is false).
  std::string ReadToClose(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string out;
    bool done = false;
    closed = false;
    readMore(out, done);
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      boost::system::error_code ec;
      sock_.cancel(ec);
      io_.restart();
      io_.run();
      closed = false;
    }
    return out;
  }

  // What has arrived once `wanted` bytes or more came, or the limit passed.
  std::string ReadAtLeast(size_t wanted, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < wanted && std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      boost::system::error_code ec;
      size_t n = sock_.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  bool closed = false;

 private:
  void readMore(std::string& out, bool& done) {
    sock_.async_read_some(boost::asio::buffer(buf_), [this, &out, &done](boost::system::error_code ec, size_t n) {
      out.append(buf_, n);
      if (ec) {
        closed = ec != boost::asio::error::operation_aborted;
        done = true;
        return;
      }
      readMore(out, done);
    });
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  char buf_[4096];
};

}  // namespace brelt::http::testing
