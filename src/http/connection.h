// Inside the http module only: one client connection of the HTTP server — its
// socket, the request cycle on it, and who holds it at any moment.
//
// The cycle, on the connection thread that took the poller's report: the
// head is read (what is already buffered, then the socket), the handler runs
// at once with the body still on the wire (Request::ReadBody reads it through
// Read, up to the route's limit), the reply is written, and requests that
// came together (pipelined) are answered one after the other; then the
// connection goes back to the poller for its next request. A body left
// unread ends the connection after the reply (lingerClose).
//
// State: `state_` says who holds the connection and how far its request
// is — nobody while it waits for its first request (kFresh) or a next one
// (kIdle); a connection thread reading a head (kReading) or answering a
// whole one (kHandling: the handler, the reply, the linger after it); or
// another thread claimed it for closing (kClaimed), and the thread that
// holds it or takes its next report closes it. Only the connection thread
// moves it between kReading, kHandling and kIdle; another thread claims a
// connection only from kFresh, kIdle or kReading, and never one whose
// whole head has arrived (headWaiting). `running_` counts handler starts
// and ends (odd while one runs), for the watcher. Under `mu_`: closed_,
// watchable_ and stop_, which the watcher and the closing threads read
// while the connection thread changes them, and the socket itself while
// another thread looks at what waits on it.
//
// Lock order: mu_ is taken alone or under Connections' lock; inside it only
// the poller's own lock (Remove, Report).
//
// THREAD-SAFETY: onReady and Read run on the connection thread that holds the
// connection; giveWay, closeIfIdle, closeUnstarted, shutdownSocket and drop
// on any thread; watchTurn on the watcher.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/deadline_stream.h"
#include "http/head_parser.h"
#include "http/request.h"
#include "http/server_shared.h"

namespace brelt::http::detail {

// What a connection tells the rest of the server.
class ConnectionOwner {
 public:
  // Work for the watcher began while there was none — a handler runs, or a
  // connection waits for its first request: a sleeping watcher wakes.
  virtual void WakeWatcher() = 0;
  // The connection waits for its next request again (a client may be
  // waiting at the bound for a place).
  virtual void WentIdle() = 0;

 protected:
  ~ConnectionOwner() = default;
};

class Connection : public BodySource {
 public:
  using Clock = std::chrono::steady_clock;
  using tcp = boost::asio::ip::tcp;

  Connection(ServerShared& srv, ConnectionOwner& owner, tcp::socket sock, std::string remote)
      : srv_(srv), owner_(owner), sock_(std::move(sock)), stream_(sock_), remote_(std::move(remote)) {}

  // A connection thread that took the poller's report: serves the requests
  // that have come, then hands the connection back to the poller. True when
  // the connection ended (the caller then forgets it); false when it went
  // back, after which another thread may already hold it.
  bool onReady();
  // The connection thread, from inside the handler (Request::ReadBody).
  Result<std::string_view> Read(std::size_t limit) override;

  uint64_t id() const { return id_; }
  void setId(uint64_t id) { id_ = id; }
  boost::asio::detail::socket_type handle() { return sock_.native_handle(); }
  Clock::time_point started() const { return started_; }

  // Any thread: ends every wait of the connection thread on the socket;
  // `report`: and has the poller report it (it may be armed).
  void shutdownSocket(bool report = false);
  // Any thread, at the bound with a client waiting: closes the connection
  // unless it has a whole request — it waits for its first request or a
  // next one, or is reading a head that has not ended. False when it has a
  // request to answer (it then stays). The socket is shut down, and the
  // thread that holds it, or takes its report, closes it.
  bool giveWay();
  // Any thread, for Shutdown: closes the connection when it waits for its
  // first request or a next one; false when a thread holds it (it then
  // ends after the reply).
  bool closeIfIdle();
  // The watcher, past the first request's deadline: closes the connection
  // if it has still not sent a whole head (one whose head has arrived is
  // read by the thread that takes it).
  bool closeUnstarted();
  // Has not sent (a byte of) its first request yet, or nobody has read it.
  bool isFresh() const { return state_.load() == kFresh; }
  // Forgets a connection that never reached the poller.
  void drop();
  // The watcher: stops the running request when its client has gone away.
  // `seen` is the request the previous turn saw running; only one that has
  // run since then is looked at, and each one at most until bytes arrive.
  void watchTurn(uint64_t& seen);

 private:
  using Parser = RequestParser;
  using error_code = boost::system::error_code;
  enum : int { kFresh, kIdle, kReading, kHandling, kClaimed };

  bool serveOne(bool first);
  void readHead(Parser& parser, error_code& ec);
  std::optional<Request> readRequest(Parser& parser, bool first);
  ::brelt::Status readBody(Parser& parser, std::size_t limit);
  void refuse(int status, const Parser& parser);
  Response handle(Request& req);
  bool write(Response res, bool head, unsigned version, bool keepAlive);
  void lingerClose();
  void closeSocket();
  bool claim(int from);
  bool headWaiting();

  ServerShared& srv_;
  ConnectionOwner& owner_;
  uint64_t id_ = 0;
  tcp::socket sock_;
  DeadlineStream stream_;
  boost::beast::flat_buffer buf_;
  std::string remote_;
  Clock::time_point started_ = Clock::now();
  std::atomic<int> state_{kFresh};

  // Odd while a request's handler runs (a count of them, so the watcher can
  // tell one request from the next).
  std::atomic<uint64_t> running_{0};
  std::mutex mu_;  // guards closed_, watchable_, stop_ against the watcher
  bool closed_ = false;
  bool watchable_ = false;  // the body is read: nothing else reads the socket
  std::shared_ptr<CancelSource> stop_;  // stops the request's context

  // The request being handled (connection thread only).
  Parser* parser_ = nullptr;
  std::optional<Error> bodyErr_;      // why its body was not read
  std::array<char, 4096> scratch_{};  // what lingerClose discards
};

}  // namespace brelt::http::detail
