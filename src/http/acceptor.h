// Inside the http module only: the listening socket of one HTTP server and
// the back-pressure at the connection bound.
//
// The poller watches the listening socket like a connection; the thread that
// takes its report accepts every connection waiting, up to the bound, then
// hands the socket back to the poller. At the bound a report is a client
// knocking: the oldest connection without a whole request gives way to it
// (Connections::makeRoom), now or, when every one has a request, as soon as
// one goes idle (`knockPending_`); and the end of any connection has the
// listening socket watched again. The socket is
// accepted on outside the lock; while a thread is accepting, only that
// thread closes the listening socket.
//
// State, under mu_: whether the poller watches the listening socket
// (listenerArmed_), whether a thread is accepting (listenerBusy_), whether
// Shutdown or Close began (shuttingDown_), whether Serve may return
// (acceptDone_, told through served_) and with which error, and when the
// bound was last reported. `knockPending_` is atomic: connections look at it
// each time they go idle, without the lock.
//
// Lock order: mu_ first; under it Connections' lock and the poller's own.
// onLimitReached is called outside it.
//
// THREAD-SAFETY: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "http/connection.h"
#include "http/connections.h"
#include "http/server_shared.h"

namespace brelt::http::detail {

class Acceptor {
 public:
  Acceptor(ServerShared& srv, Connections& conns, ConnectionOwner& owner)
      : srv_(srv), conns_(conns), owner_(owner) {}

  // Binds 127.0.0.1:port and listens; nothing is accepted yet.
  ::brelt::Status open(int port);
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  // The poller's tag for the listening socket.
  void* tag() { return &tag_; }

  // Serve: the poller watches the listening socket from now on. False when
  // accepting ended before it began (Shutdown or Close came first).
  Result<bool> begin();
  // Serve could not start a thread: the listening socket closes.
  void abandon();
  // Blocks until accepting ends: none after Shutdown or Close, else why.
  ::brelt::Status wait();

  // A connection thread took the listening socket's report.
  void onReport();
  // A connection ended: its place is free.
  void placeFreed();
  // A connection went idle; one gives way to a client knocking at the bound.
  void wentIdle() {
    if (knockPending_.load()) makeRoomForKnock();
  }
  // Shutdown (`dropAll` false: idle connections close, busy ones end after
  // their reply) or Close (every connection's socket is shut down).
  void stopAccepting(bool dropAll);
  // The destructor, once no thread is left.
  void close();

 private:
  bool startConnection(boost::asio::ip::tcp::socket sock, const boost::asio::ip::tcp::endpoint& peer);
  void makeRoomForKnock();
  bool mayAcceptLocked(bool took);
  void armListenerLocked();
  void closeListenerLocked();
  void finishAcceptLocked(std::optional<Error> err);

  ServerShared& srv_;
  Connections& conns_;
  ConnectionOwner& owner_;
  boost::asio::io_context ioc_;  // sockets need one; it never runs
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  char tag_ = 0;
  std::string addr_;
  int port_ = 0;
  std::atomic<bool> knockPending_{false};  // a client waits at the bound for a connection to give way

  std::mutex mu_;
  std::condition_variable served_;  // accepting ended
  bool serving_ = false;
  bool acceptDone_ = false;
  bool listenerArmed_ = false;  // the poller watches the listening socket
  bool listenerBusy_ = false;   // a thread is accepting
  bool shuttingDown_ = false;
  bool limitNoted_ = false;  // onLimitReached was called, last at lastLimitNote_
  std::chrono::steady_clock::time_point lastLimitNote_;
  std::optional<Error> acceptErr_;
};

}  // namespace brelt::http::detail
