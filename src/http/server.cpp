// Threads:
//   - the I/O thread only accepts: it takes every waiting connection at each
//     wake-up and hands it to a connection thread;
//   - connection threads (a pool: one finished with its connection waits a
//     while for the next) read, handle and write their connection's requests
//     in order with plain system calls on their own socket, so a request
//     costs no hand-over between threads. Time-outs are a deadline on each
//     wait for the socket; Shutdown and Close end a blocked wait from another
//     thread by shutting the socket down;
//   - the watcher notices clients that go away while their request runs. It
//     looks only at requests that have run for one of its turns (quick ones
//     never see it) and sleeps while no request runs.
#include "http/server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <fmt/format.h>

#include "http/head_parser.h"

namespace brelt::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// How often the watcher looks at running requests, and how long it keeps
// looking after the last one ended before it sleeps until the next.
constexpr auto kWatchTurn = std::chrono::milliseconds(100);
constexpr int kWatchTurnsBeforeSleep = 20;
// How long a pooled connection thread waits for a next connection.
constexpr auto kPoolLinger = std::chrono::seconds(10);
// onLimitReached is told at most this often.
constexpr auto kLimitNoteInterval = std::chrono::minutes(1);

// Header values come from handlers; a line break inside one would start a
// header of the caller's choosing.
std::string headerSafe(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::no_descriptors || ec == asio::error::try_again ||
         ec == asio::error::would_block || ec == asio::error::interrupted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// A connection's socket as Beast's synchronous reads and writes see it: the
// socket is non-blocking, and where it would block the stream waits for it
// until its deadline (none: as long as it takes). A socket shut down from
// another thread ends the wait at once.
class DeadlineStream {
 public:
  explicit DeadlineStream(tcp::socket& sock) : sock_(sock) {}

  void expiresAt(Clock::time_point t) { deadline_ = t; }
  void expiresAfter(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }
  void expiresNever() { deadline_.reset(); }
  // Ends every wait from now on; any thread, before shutting the socket down.
  void abort() { aborted_.store(true); }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    for (;;) {
      std::size_t n = sock_.read_some(b, ec);
      if (ec != asio::error::would_block) return n;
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
    for (;;) {
      std::size_t n = sock_.write_some(b, ec);
      if (ec != asio::error::would_block) return n;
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

  // Waits until the socket can be read (or has ended) within the deadline.
  bool waitReadable(error_code& ec) { return wait(true, ec); }

 private:
  bool wait(bool forRead, error_code& ec) {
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
      namespace ops = asio::detail::socket_ops;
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

  tcp::socket& sock_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> aborted_{false};
};

class Connection;

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Handler h) : opts(o), handler(std::move(h)) {
    if (opts.maxConnections == 0) opts.maxConnections = 1;
  }

  void accept();
  void onAccept(const error_code& ec, tcp::socket sock);
  void finishAccept(std::optional<Error> err);
  void startConnection(tcp::socket sock);
  void worker(std::shared_ptr<Connection> conn);
  void connectionDone(uint64_t id);
  bool makeRoom();
  void watch();
  bool stopping() const { return stopFlag.load(); }
  HeadLimits headLimits() const { return {.maxHeaderBytes = opts.maxHeaderBytes, .maxBodyBytes = opts.maxBodyBytes}; }

  ServerOptions opts;
  Handler handler;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  std::thread ioThread;
  std::thread watcher;
  std::string addr;
  int port = 0;
  CancelSource stopAll;  // Close() stops every request's context through it
  std::atomic<bool> stopFlag{false};  // Shutdown or Close began

  // Requests running now, and whether the watcher sleeps until one starts.
  std::atomic<int> handling{0};
  std::atomic<bool> watcherParked{false};
  bool watcherQuit = false;  // guarded by mu

  std::mutex mu;
  std::condition_variable_any cv;  // connections ended, accepting ended, threads ended
  std::condition_variable poolCv;  // a connection queued for a pooled thread, or Close
  std::condition_variable watchCv;  // a request started while the watcher sleeps, or the end
  bool serving = false;
  bool acceptDone = false;
  bool acceptPaused = false;  // the bound is reached; resumed when one ends
  bool limitNoted = false;    // onLimitReached was called, last at lastLimitNote
  std::chrono::steady_clock::time_point lastLimitNote;
  bool knockArmed = false;    // a wait for a client beyond the bound is set
  bool shuttingDown = false;
  bool closed = false;
  std::optional<Error> acceptErr;
  uint64_t nextId = 0;
  std::map<uint64_t, std::shared_ptr<Connection>> conns;
  std::deque<std::shared_ptr<Connection>> waiting;  // for a pooled thread
  std::size_t threads = 0;                          // connection threads alive
  std::size_t idleThreads = 0;                      // of them, waiting for a connection
};

namespace {

class Connection : public BodySource {
 public:
  Connection(Server::Impl& srv, uint64_t id, tcp::socket sock, std::string remote)
      : srv_(srv), id_(id), sock_(std::move(sock)), stream_(sock_), remote_(std::move(remote)) {}

  // The connection thread.
  void run();
  // The connection thread, from inside the handler (Request::ReadBody).
  Result<std::string_view> Read(std::size_t limit) override;

  uint64_t id() const { return id_; }

  // Any thread: ends every wait of the connection thread on the socket.
  void shutdownSocket() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    stream_.abort();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
  }
  // Any thread: closes the connection when it waits for a next request;
  // false when it is busy with one (it then ends after the reply).
  bool closeIfIdle() {
    if (!idle_.exchange(false)) return false;
    shutdownSocket();
    return true;
  }
  // The watcher: stops the running request when its client has gone away.
  // `seen` is the request the previous turn saw running; only one that has
  // run since then is looked at, and each one at most until bytes arrive.
  void watchTurn(uint64_t& seen) {
    uint64_t now = running_.load();
    if (now % 2 == 0 || now != seen) {
      seen = now;
      return;
    }
    std::lock_guard lk(mu_);
    if (running_.load() != now || closed_ || !watchable_ || !stop_) return;
    error_code ec;
    if (asio::detail::socket_ops::poll_read(sock_.native_handle(), 0, 0, ec) == 0) return;
    std::size_t avail = sock_.available(ec);
    // Readable with nothing to read is the peer's close; bytes are a
    // pipelined request, which is no reason to stop this one.
    if (ec || avail == 0) stop_->cancel();
    watchable_ = false;
  }

 private:
  using Parser = detail::RequestParser;

  void serveLoop();
  bool readHeader(Parser& parser, bool first, error_code& ec);
  void readHead(Parser& parser, error_code& ec);
  std::optional<Request> readRequest(Parser& parser, bool first);
  ::brelt::Status readBody(Parser& parser, std::size_t limit);
  void refuse(int status, const Parser& parser);
  Response handle(Request& req);
  bool write(Response res, bool head, unsigned version, bool keepAlive);
  void lingerClose();
  void closeSocket() {
    std::lock_guard lk(mu_);
    closed_ = true;
    error_code ec;
    sock_.close(ec);
  }

  Server::Impl& srv_;
  uint64_t id_;
  tcp::socket sock_;
  DeadlineStream stream_;
  beast::flat_buffer buf_;
  std::string remote_;
  Clock::time_point started_ = Clock::now();
  std::atomic<bool> idle_{false};  // waits for a next request; Shutdown closes it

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

void Connection::run() {
  try {
    error_code ec;
    sock_.non_blocking(true, ec);
    if (!ec) serveLoop();
  } catch (...) {
    // Nothing may escape a thread; the connection just ends.
  }
  closeSocket();
}

void Connection::serveLoop() {
  for (bool first = true;; first = false) {
    Parser parser;
    detail::PrepareParser(parser, srv_.headLimits());
    std::optional<Request> req = readRequest(parser, first);
    if (!req) return;
    const auto& msg = parser.get();
    const unsigned version = detail::ReplyVersion(parser);
    const bool head = req->method == "HEAD";
    const bool keepAlive = msg.keep_alive();
    Response res = handle(*req);
    // The rest of an unread body would be taken for the next request.
    const bool unread = !parser.is_done();
    parser_ = nullptr;
    bool keep = keepAlive && !unread && !srv_.stopping() && !EqualFold(res.headers.Get("Connection"), "close");
    if (!write(std::move(res), head, version, keep)) return;
    if (unread) {
      lingerClose();
      return;
    }
    if (!keep) return;
  }
}

// Waits for the first byte of the next request as an idle connection (the
// kind Shutdown closes), then reads the header within the header time-out.
// The first request's header time counts from the connection's start; a
// later one's from its first byte, so a quiet keep-alive connection is not
// timed.
bool Connection::readHeader(Parser& parser, bool first, error_code& ec) {
  const auto headerTimeout = srv_.opts.readHeaderTimeout;
  if (first) {
    stream_.expiresAt(started_ + headerTimeout);
  } else {
    stream_.expiresNever();
  }
  idle_.store(true);
  if (srv_.stopping()) {
    if (idle_.exchange(false)) ec = asio::error::operation_aborted;
    return false;
  }
  bool ready = buf_.size() > 0 || stream_.waitReadable(ec);
  // Shutdown closed the connection while it waited.
  if (!idle_.exchange(false)) {
    if (!ec) ec = asio::error::operation_aborted;
    return false;
  }
  if (!ready) return false;
  if (!first) stream_.expiresAfter(headerTimeout);
  readHead(parser, ec);
  return !ec;
}

// Reads until the parser holds the whole head, within the cap on the whole
// head (HeadFeed); what follows the head stays in buf_.
void Connection::readHead(Parser& parser, error_code& ec) {
  detail::HeadFeed feed(parser, srv_.headLimits());
  for (;;) {
    if (buf_.size() > 0) {
      const auto pending = buf_.data();
      buf_.consume(feed.Put(std::string_view(static_cast<const char*>(pending.data()), pending.size()), ec));
      if (ec != bhttp::error::need_more) return;
    }
    std::size_t got = stream_.read_some(buf_.prepare(beast::read_size(buf_, 64 << 10)), ec);
    if (ec == asio::error::eof) {
      detail::PutEnd(parser, ec);
      return;
    }
    if (ec) return;
    buf_.commit(got);
  }
}

std::optional<Request> Connection::readRequest(Parser& parser, bool first) {
  error_code ec;
  const bool read = readHeader(parser, first, ec);
  if (int status = detail::HeadRefusal(ec, parser); status != 0) {
    refuse(status, parser);
    return std::nullopt;
  }
  if (!read) return std::nullopt;
  Request req = detail::RequestFromHead(parser);
  req.source = this;
  req.remote = remote_;
  parser_ = &parser;
  bodyErr_.reset();
  return req;
}

Result<std::string_view> Connection::Read(std::size_t limit) {
  Parser& parser = *parser_;
  if (!parser.is_done()) {
    if (bodyErr_) return Fail(*bodyErr_);
    // A declared length over the limit is answered without reading a byte.
    boost::optional<std::uint64_t> declared = parser.content_length();
    ::brelt::Status read = declared && *declared > limit ? Fail(ErrBodyTooLarge) : readBody(parser, limit);
    if (!read.has_value()) {
      bodyErr_ = read.error();
      return Fail(read.error());
    }
    std::lock_guard lk(mu_);
    watchable_ = true;
  }
  const std::string& body = parser.get().body();
  if (body.size() > limit) return Fail(ErrBodyTooLarge);
  return std::string_view(body);
}

// The rest of the body, at most `limit` bytes of it, within the body
// time-out; the "100 Continue" goes out only now, so a client that waits for
// it never sends a body the route did not want.
::brelt::Status Connection::readBody(Parser& parser, std::size_t limit) {
  const auto& msg = parser.get();
  error_code ec;
  if (beast::iequals(msg[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, detail::ReplyVersion(parser)};
    stream_.expiresAfter(srv_.opts.writeTimeout);
    bhttp::write(stream_, cont, ec);
    if (ec) return Fail("http: тело запроса не прочитано: клиент ушёл");
  }
  parser.body_limit(limit);
  stream_.expiresAfter(srv_.opts.readBodyTimeout);
  bhttp::read(stream_, buf_, parser, ec);
  if (!ec) return Ok();
  if (ec == bhttp::error::body_limit) return Fail(ErrBodyTooLarge);
  return Fail(fmt::format("http: тело запроса не прочитано: {}", ec.message()));
}

// Answers a head that cannot be served (head.h says which and why). A
// refused head that was read whole may be followed by its body, which is
// discarded for a while so the client reads the reply instead of a reset.
void Connection::refuse(int status, const Parser& parser) {
  const unsigned version = detail::ReplyVersion(parser);
  Response res;
  res.Text(status, detail::RefusalText(status));
  write(std::move(res), false, version, false);
  if (parser.is_header_done()) {
    lingerClose();
    return;
  }
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
}

// While the handler runs, the watcher may look at the socket for a client
// that went away; it starts once the body is read (it would race a body read
// on the same socket) and ends before the reply is written.
Response Connection::handle(Request& req) {
  {
    auto stop = std::make_shared<CancelSource>(srv_.stopAll.context());
    req.ctx = stop->context();
    std::lock_guard lk(mu_);
    stop_ = std::move(stop);
    watchable_ = parser_->is_done();
  }
  running_.fetch_add(1);
  if (srv_.handling.fetch_add(1) == 0 && srv_.watcherParked.load()) {
    std::lock_guard lk(srv_.mu);
    srv_.watchCv.notify_all();
  }
  Response res;
  try {
    srv_.handler(req, res);
  } catch (...) {
    res = Response{};
    res.Text(500, "500 internal server error\n");
    res.SetHeader("Connection", "close");
  }
  srv_.handling.fetch_sub(1);
  running_.fetch_add(1);
  std::lock_guard lk(mu_);
  watchable_ = false;
  stop_.reset();
  return res;
}

bool Connection::write(Response res, bool head, unsigned version, bool keepAlive) {
  if (res.status < 200 || res.status > 999) res.status = 500;
  // The body is sent from where it lies (a shared body is never copied); the
  // span only reads it.
  bhttp::response<bhttp::span_body<char>> out{static_cast<bhttp::status>(res.status), version};
  for (const auto& [name, value] : res.headers) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding"))
      continue;
    out.insert(headerSafe(name), headerSafe(value));
  }
  std::string_view payload = res.shared ? std::string_view(*res.shared) : std::string_view(res.body);
  if (res.status == 204 || res.status == 304) payload = {};
  if (!payload.empty() && !res.headers.Has("Content-Type")) {
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  out.body() = boost::beast::span<char>(const_cast<char*>(payload.data()), payload.size());
  out.keep_alive(keepAlive);
  out.prepare_payload();
  bhttp::response_serializer<bhttp::span_body<char>> sr{out};
  stream_.expiresAfter(srv_.opts.writeTimeout);
  error_code ec;
  if (head) {
    bhttp::write_header(stream_, sr, ec);
  } else {
    bhttp::write(stream_, sr, ec);
  }
  return !ec;
}

// After a reply to a request whose body was left unread: stop sending and
// discard what the client still sends, for at most the linger time, so that
// closing does not reset the connection before the client has read the reply.
void Connection::lingerClose() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  stream_.expiresAfter(srv_.opts.lingerTimeout);
  while (!ec) stream_.read_some(asio::buffer(scratch_), ec);
}

}  // namespace

// I/O thread. At the bound it waits for a client to knock before closing an
// idle connection for it, so idle ones are not dropped while nobody waits.
void Server::Impl::accept() {
  {
    std::lock_guard lk(mu);
    if (shuttingDown || closed) return;
    if (conns.size() >= opts.maxConnections) {
      acceptPaused = true;
#ifdef _WIN32
      // Windows does not report a client waiting on a listening socket to an
      // asynchronous wait, so while at the bound it is looked for in turns.
      if (!knockArmed) {
        knockArmed = true;
        acceptRetry.expires_after(std::chrono::milliseconds(50));
        acceptRetry.async_wait([this](error_code tec) {
          {
            std::lock_guard lk(mu);
            knockArmed = false;
            if (tec || !acceptPaused || shuttingDown || closed) return;
            error_code pec;
            if (asio::detail::socket_ops::poll_read(acceptor.native_handle(), 0, 0, pec) > 0) makeRoom();
          }
          if (acceptor.is_open()) accept();
        });
      }
      return;
#endif
      if (!knockArmed) {
        knockArmed = true;
        acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
          std::lock_guard lk(mu);
          knockArmed = false;
          // A wait the system cannot do on a listening socket (Windows) counts
          // as a knock, so an idle connection still makes room there.
          if (ec == asio::error::operation_aborted || !acceptPaused || shuttingDown || closed) return;
          if (makeRoom()) return;
          // Every place is busy: look again shortly, as one may have gone idle.
          acceptRetry.expires_after(std::chrono::milliseconds(50));
          acceptRetry.async_wait([this](error_code tec) {
            {
              std::lock_guard lk(mu);
              if (tec || !acceptPaused) return;  // resumed meanwhile
            }
            if (acceptor.is_open()) accept();
          });
        });
      }
      return;
    }
  }
  acceptor.async_accept([this](error_code ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

// I/O thread. Takes every connection already waiting, not one per wake-up,
// up to the bound.
void Server::Impl::onAccept(const error_code& ec, tcp::socket sock) {
  if (!ec) {
    startConnection(std::move(sock));
    error_code aec;
    acceptor.non_blocking(true, aec);
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (shuttingDown || closed) break;
        if (conns.size() >= opts.maxConnections) break;
      }
      tcp::socket next(ioc);
      acceptor.accept(next, aec);
      if (aec) break;
      startConnection(std::move(next));
    }
    acceptor.non_blocking(false, aec);
    accept();
    return;
  }
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
    finishAccept(std::nullopt);
    return;
  }
  if (transientAcceptError(ec)) {
    acceptRetry.expires_after(std::chrono::milliseconds(50));
    acceptRetry.async_wait([this](error_code tec) {
      if (tec || !acceptor.is_open()) {
        finishAccept(std::nullopt);
        return;
      }
      accept();
    });
    return;
  }
  error_code ignored;
  acceptor.close(ignored);
  finishAccept(Error(fmt::format("http: приём соединения: {}", ec.message())));
}

// Under mu, at the bound with a client waiting: closes the oldest idle
// connection, whose end (connectionDone) resumes accepting. With none idle
// the client waits in the system's queue for a busy one to end.
bool Server::Impl::makeRoom() {
  for (auto& [id, conn] : conns) {
    if (conn->closeIfIdle()) return true;
  }
  return false;
}

void Server::Impl::finishAccept(std::optional<Error> err) {
  {
    std::lock_guard lk(mu);
    if (err && !acceptDone) acceptErr = std::move(err);
    acceptDone = true;
  }
  cv.notify_all();
}

void Server::Impl::startConnection(tcp::socket sock) {
  error_code ec;
  tcp::endpoint peer = sock.remote_endpoint(ec);
  if (ec) return;
  sock.set_option(tcp::no_delay(true), ec);
  std::unique_lock lk(mu);
  if (shuttingDown || closed) return;
  uint64_t id = ++nextId;
  auto conn = std::make_shared<Connection>(*this, id, std::move(sock), endpointText(peer));
  conns.emplace(id, conn);
  if (conns.size() == opts.maxConnections && opts.onLimitReached) {
    auto now = std::chrono::steady_clock::now();
    if (!limitNoted || now - lastLimitNote >= kLimitNoteInterval) {
      limitNoted = true;
      lastLimitNote = now;
      // Told outside the lock: the listener may log, and logging may wait.
      lk.unlock();
      opts.onLimitReached(opts.maxConnections);
      lk.lock();
      if (shuttingDown || closed) {
        conns.erase(id);
        return;
      }
    }
  }
  if (idleThreads > 0) {
    // That thread is spoken for: a second connection does not count on it.
    --idleThreads;
    waiting.push_back(std::move(conn));
    lk.unlock();
    poolCv.notify_one();
    return;
  }
  ++threads;
  try {
    // The thread owns no reference once its worker returns: the connection
    // must not outlive the server.
    std::thread([this, c = std::move(conn)]() mutable { worker(std::move(c)); }).detach();
  } catch (const std::exception&) {
    --threads;
    conns.erase(id);
  }
}

// A connection thread: serves its connection, then the next one handed to
// it, and ends after waiting kPoolLinger for one in vain.
void Server::Impl::worker(std::shared_ptr<Connection> conn) {
  while (conn) {
    conn->run();
    connectionDone(conn->id());
    conn.reset();
    std::unique_lock lk(mu);
    // idleThreads counts the waiting threads not yet spoken for by a queued
    // connection; one that takes a connection was counted off by its sender.
    ++idleThreads;
    poolCv.wait_for(lk, kPoolLinger, [this] { return !waiting.empty() || closed; });
    if (!waiting.empty()) {
      conn = std::move(waiting.front());
      waiting.pop_front();
    } else {
      --idleThreads;
    }
  }
  std::lock_guard lk(mu);
  --threads;
  cv.notify_all();
}

void Server::Impl::connectionDone(uint64_t id) {
  bool resume = false;
  {
    std::lock_guard lk(mu);
    conns.erase(id);
    if (acceptPaused && !shuttingDown && !closed) {
      acceptPaused = false;
      resume = true;
    }
  }
  cv.notify_all();
  if (resume) {
    asio::post(ioc, [this] {
      error_code ec;
      acceptor.non_blocking(false, ec);
      if (acceptor.is_open()) accept();
    });
  }
}

// The watcher thread: every kWatchTurn looks at the requests running for a
// whole turn; sleeps once none has run for kWatchTurnsBeforeSleep turns.
void Server::Impl::watch() {
  std::map<uint64_t, uint64_t> seen;
  int quiet = 0;
  std::unique_lock lk(mu);
  while (!watcherQuit) {
    if (handling.load() == 0 && ++quiet >= kWatchTurnsBeforeSleep) {
      watcherParked.store(true);
      watchCv.wait(lk, [this] { return watcherQuit || handling.load() > 0; });
      watcherParked.store(false);
      quiet = 0;
      seen.clear();
      continue;
    }
    if (handling.load() > 0) quiet = 0;
    watchCv.wait_for(lk, kWatchTurn, [this] { return watcherQuit; });
    if (watcherQuit) break;
    std::vector<std::shared_ptr<Connection>> now;
    now.reserve(conns.size());
    for (auto& [id, conn] : conns) now.push_back(conn);
    lk.unlock();
    std::map<uint64_t, uint64_t> next;
    for (auto& conn : now) {
      uint64_t s = seen.contains(conn->id()) ? seen[conn->id()] : 0;
      conn->watchTurn(s);
      next[conn->id()] = s;
    }
    seen.swap(next);
    now.clear();
    lk.lock();
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Listen(const ServerOptions& opts, Handler handler) {
  if (opts.port < 0 || opts.port > 65535) return Failf("порт {} вне диапазона", opts.port);
  auto impl = std::make_unique<Impl>(opts, std::move(handler));
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(opts.port));
  error_code ec;
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return Failf("открытие сокета: {}", ec.message());
#ifdef _WIN32
  // Windows lets SO_REUSEADDR take over a port in use; exclusive use refuses it.
  using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  impl->acceptor.set_option(exclusive(true), ec);
#else
  // Lets a restarted service take its port back from connections in TIME_WAIT.
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  impl->acceptor.bind(ep, ec);
  if (ec) return Failf("привязка: {}", ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("прослушивание: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->addr = fmt::format("127.0.0.1:{}", impl->port);
  Impl* raw = impl.get();
  impl->ioThread = std::thread([raw] {
    for (;;) {
      try {
        raw->ioc.run();
        return;
      } catch (...) {
        // A throwing completion handler must not end the I/O thread.
      }
    }
  });
  impl->watcher = std::thread([raw] { raw->watch(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  // Close only flags and posts; it cannot fail, and a destructor would have
  // no one to tell.
  (void)Close();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [this] { return impl_->conns.empty() && impl_->threads == 0; });
    impl_->watcherQuit = true;
  }
  impl_->watchCv.notify_all();
  impl_->watcher.join();
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->ioThread.join();
}

const std::string& Server::Addr() const { return impl_->addr; }
int Server::Port() const { return impl_->port; }

::brelt::Status Server::Serve() {
  Impl& s = *impl_;
  std::unique_lock lk(s.mu);
  if (s.serving) return Fail("http: сервер уже обслуживает");
  s.serving = true;
  if (s.acceptDone) return Ok();
  asio::post(s.ioc, [&s] { s.accept(); });
  s.cv.wait(lk, [&s] { return s.acceptDone; });
  if (s.acceptErr) return Fail(*s.acceptErr);
  return Ok();
}

::brelt::Status Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.shuttingDown = true;
    s.stopFlag.store(true);
    s.acceptDone = true;
    for (auto& [id, conn] : s.conns) conn->closeIfIdle();
  }
  s.cv.notify_all();
  asio::post(s.ioc, [&s] {
    error_code ec;
    s.acceptor.close(ec);
    s.acceptRetry.cancel();
  });
  std::unique_lock lk(s.mu);
  auto drained = [&s] { return s.conns.empty(); };
  std::stop_token token = ctx.stopToken();
  bool ok = ctx.deadline() ? s.cv.wait_until(lk, token, *ctx.deadline(), drained) : s.cv.wait(lk, token, drained);
  if (ok) return Ok();
  return FailWrap("http: остановка не дождалась запросов", ctx.err());
}

::brelt::Status Server::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
    s.shuttingDown = true;
    s.stopFlag.store(true);
    s.acceptDone = true;
    for (auto& [id, conn] : s.conns) conn->shutdownSocket();
  }
  s.cv.notify_all();
  s.poolCv.notify_all();
  s.stopAll.cancel();
  asio::post(s.ioc, [&s] {
    error_code ec;
    s.acceptor.close(ec);
    s.acceptRetry.cancel();
  });
  return Ok();
}

}  // namespace brelt::http
