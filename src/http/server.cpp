// Threads:
//   - connection threads, a pool: each waits on the poller for a connection
//     with a request to read (or for the listening socket), reads, handles
//     and writes that connection's requests with plain system calls on its
//     socket, and hands the connection back to the poller for its next
//     request. A connection between requests holds no thread, and a thread
//     that finds another connection ready when it is done goes on without
//     sleeping. Time-outs within a request are a deadline on each wait for
//     the socket; Shutdown and Close end a blocked wait from another thread
//     by shutting the socket down.
//     The pool keeps one thread waiting at all times: whenever the last one
//     leaves to serve, another starts (at once up to the number of CPUs,
//     beyond that when the watcher sees every thread busy for a whole turn,
//     so requests that run long never keep a new client waiting). Threads
//     beyond one end after waiting kPoolLinger in vain.
//   - the watcher: closes connections whose first request has not come within
//     the header time-out, notices clients that go away while their request
//     runs (it looks only at requests that have run for one of its turns, so
//     quick ones never see it), and grows the pool when every thread is busy.
//     It sleeps while there is nothing to look at.
#include "http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/detail/buffer_sequence_adapter.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <fmt/format.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "http/head_parser.h"
#include "http/poller.h"

namespace brelt::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ops = boost::asio::detail::socket_ops;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using detail::Poller;

// How often the watcher looks at running requests and busy threads, and how
// many quiet turns it waits before it sleeps until there is work again.
constexpr auto kWatchTurn = std::chrono::milliseconds(100);
constexpr int kWatchTurnsBeforeSleep = 20;
// How long a pooled connection thread beyond the first waits for work.
constexpr auto kPoolLinger = std::chrono::seconds(10);
// onLimitReached is told at most this often.
constexpr auto kLimitNoteInterval = std::chrono::minutes(1);
// A listening socket that fails for want of resources is tried again after this.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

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
         ec == asio::error::no_descriptors || ec == asio::error::interrupted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::size_t cpuThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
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
  // Ends every wait from now on; any thread, before shutting the socket down.
  void abort() { aborted_.store(true); }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    asio::detail::buffer_sequence_adapter<asio::mutable_buffer, Buffers> bufs(b);
    if (bufs.all_empty()) {
      ec = {};
      return 0;
    }
    for (;;) {
      auto n = ops::recv(sock_.native_handle(), bufs.buffers(), bufs.count(), 0, ec);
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
    asio::detail::buffer_sequence_adapter<asio::const_buffer, Buffers> bufs(b);
    if (bufs.all_empty()) {
      ec = {};
      return 0;
    }
    for (;;) {
      auto n = ops::send(sock_.native_handle(), bufs.buffers(), bufs.count(), 0, ec);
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

  void worker();
  bool grow(bool beyondCpus);
  void threadEnded();
  void acceptAll();
  void armListenerLocked();
  void finishAcceptLocked(std::optional<Error> err);
  void closeListenerLocked();
  void stopAcceptingLocked();
  bool mayAcceptLocked(bool took);
  bool startConnection(tcp::socket sock, const tcp::endpoint& peer);
  void serveReady(Connection* conn);
  void connectionDone(uint64_t id);
  void connectionIdle();
  bool makeRoom();
  void wakeWatcher();
  void watch();
  Clock::time_point expireFirstRequests(Clock::time_point now);
  bool stopping() const { return stopFlag.load(); }
  HeadLimits headLimits() const { return {.maxHeaderBytes = opts.maxHeaderBytes, .maxBodyBytes = opts.maxBodyBytes}; }

  ServerOptions opts;
  Handler handler;
  asio::io_context ioc;  // sockets need one; it never runs
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<Poller> poller;
  char listenerTag = 0;  // the poller's tag for the listening socket
  std::thread watcher;
  std::string addr;
  int port = 0;
  std::size_t cpus = cpuThreads();
  CancelSource stopAll;  // Close() stops every request's context through it
  std::atomic<bool> stopFlag{false};  // Shutdown or Close began

  // The connection threads waiting on the poller (low half) and how many
  // times one came back to wait after serving (high half, wrapping): the
  // watcher tells a pool busy to the last thread for a whole turn by it.
  static constexpr uint64_t kWaiting = 1;
  static constexpr uint64_t kCameBack = uint64_t{1} << 32;
  static uint32_t waitingOf(uint64_t w) { return static_cast<uint32_t>(w); }
  static uint32_t cameBackOf(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
  std::atomic<uint64_t> waitWord{0};
  std::atomic<int> handling{0};         // requests running now
  std::atomic<std::size_t> threads{0};  // connection threads alive
  std::atomic<int> fresh{0};            // connections that have not sent a first request
  std::atomic<bool> watcherParked{false};
  std::atomic<bool> knockPending{false};  // a client waits at the bound for an idle one to close

  std::mutex mu;
  std::condition_variable serveCv;      // accepting ended
  std::condition_variable_any drainCv;  // connections or threads ended (told while shutting down)
  std::condition_variable watchCv;  // work for a sleeping watcher, or the end
  bool watcherQuit = false;
  bool serving = false;
  bool acceptDone = false;
  bool listenerArmed = false;  // the poller watches the listening socket
  bool listenerBusy = false;   // a thread is accepting
  bool limitNoted = false;     // onLimitReached was called, last at lastLimitNote
  Clock::time_point lastLimitNote;
  bool shuttingDown = false;
  bool poolStopped = false;
  std::optional<Error> acceptErr;
  uint64_t nextId = 0;
  std::map<uint64_t, std::shared_ptr<Connection>> conns;
};

namespace {

class Connection : public BodySource {
 public:
  Connection(Server::Impl& srv, tcp::socket sock, std::string remote)
      : srv_(srv), sock_(std::move(sock)), stream_(sock_), remote_(std::move(remote)) {}

  // A connection thread that took the poller's report: serves the requests
  // that have come, then hands the connection back to the poller. True when
  // the connection ended (the caller then forgets it); false when it went
  // back, after which another thread may already hold it.
  bool onReady();
  // The connection thread, from inside the handler (Request::ReadBody).
  Result<std::string_view> Read(std::size_t limit) override;

  uint64_t id() const { return id_; }
  void setId(uint64_t id) { id_ = id; }
  asio::detail::socket_type handle() { return sock_.native_handle(); }
  Clock::time_point started() const { return started_; }

  // Any thread: ends every wait of the connection thread on the socket;
  // `report`: and has the poller report it (it may be armed).
  void shutdownSocket(bool report = false) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    stream_.abort();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    if (report) srv_.poller->Report(sock_.native_handle());
  }
  // Any thread: closes the connection when it waits for a next request (or
  // for its first one, with `freshOnly` for that alone); false when a thread
  // holds it (it then ends after the reply). The socket is shut down, so the
  // poller reports it and the thread that takes the report closes it.
  bool closeIfIdle(bool freshOnly = false) {
    int from = kFresh;
    if (state_.compare_exchange_strong(from, kClaimed)) {
      srv_.fresh.fetch_sub(1);
    } else if (freshOnly || from != kIdle || !state_.compare_exchange_strong(from, kClaimed)) {
      return false;
    }
    shutdownSocket(true);
    return true;
  }
  // Has not sent (a byte of) its first request yet.
  bool isFresh() const { return state_.load() == kFresh; }
  // Forgets a connection that never reached the poller.
  void drop() {
    int from = kFresh;
    if (state_.compare_exchange_strong(from, kClaimed)) srv_.fresh.fetch_sub(1);
    closeSocket();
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
    if (ops::poll_read(sock_.native_handle(), 0, 0, ec) == 0) return;
    std::size_t avail = sock_.available(ec);
    // Readable with nothing to read is the peer's close; bytes are a
    // pipelined request, which is no reason to stop this one.
    if (ec || avail == 0) stop_->cancel();
    watchable_ = false;
  }

 private:
  using Parser = detail::RequestParser;
  // Who holds the connection: nobody while it waits for its first request
  // (kFresh) or a next one (kIdle); a connection thread (kBusy); or it was
  // claimed for closing by another thread (kClaimed).
  enum : int { kFresh, kIdle, kBusy, kClaimed };

  bool serveOne(bool first);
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
#ifndef __linux__
    // The epoll set drops a closed socket by itself; the polling thread
    // elsewhere must be told.
    srv_.poller->Remove(sock_.native_handle());
#endif
    error_code ec;
    sock_.close(ec);
  }

  Server::Impl& srv_;
  uint64_t id_ = 0;
  tcp::socket sock_;
  DeadlineStream stream_;
  beast::flat_buffer buf_;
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

bool Connection::onReady() {
  const int was = state_.exchange(kBusy);
  if (was == kFresh) srv_.fresh.fetch_sub(1);
  if (was == kClaimed) {
    closeSocket();
    return true;
  }
  bool first = was == kFresh;
  try {
    // Requests that came together (pipelined) are answered one after the
    // other without going back to the poller.
    do {
      if (!serveOne(first)) {
        closeSocket();
        return true;
      }
      first = false;
    } while (buf_.size() > 0);
  } catch (...) {
    // Nothing may escape a connection thread; the connection just ends.
    closeSocket();
    return true;
  }
  state_.store(kIdle);
  // Shutdown closes idle connections; one that became idle after it looked
  // closes itself.
  if (srv_.stopping()) {
    state_.store(kClaimed);
    closeSocket();
    return true;
  }
  if (srv_.knockPending.load()) srv_.connectionIdle();
  if (!srv_.poller->Arm(handle(), this).has_value()) {
    state_.store(kClaimed);
    closeSocket();
    return true;
  }
  // From here on another thread may hold the connection.
  return false;
}

// One request: reads its head (what is already in buf_, then the socket),
// handles it and writes the reply. True when the connection stays for a
// next request.
bool Connection::serveOne(bool first) {
  Parser parser;
  detail::PrepareParser(parser, srv_.headLimits());
  std::optional<Request> req = readRequest(parser, first);
  if (!req) return false;
  const auto& msg = parser.get();
  const unsigned version = detail::ReplyVersion(parser);
  const bool head = req->method == "HEAD";
  const bool keepAlive = msg.keep_alive();
  Response res = handle(*req);
  // The rest of an unread body would be taken for the next request.
  const bool unread = !parser.is_done();
  parser_ = nullptr;
  bool keep = keepAlive && !unread && !srv_.stopping() && !EqualFold(res.headers.Get("Connection"), "close");
  if (!write(std::move(res), head, version, keep)) return false;
  if (unread) {
    lingerClose();
    return false;
  }
  return keep;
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
  // The first request's head time counts from the connection's start; a
  // later one's from its first byte (now: the poller has just told of it),
  // so a quiet keep-alive connection is not timed.
  if (first) {
    stream_.expiresAt(started_ + srv_.opts.readHeaderTimeout);
  } else {
    stream_.expiresAfter(srv_.opts.readHeaderTimeout);
  }
  error_code ec;
  readHead(parser, ec);
  const bool read = !ec;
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

// A connection thread: waits on the poller and serves what it reports.
void Server::Impl::worker() {
  waitWord.fetch_add(kWaiting);
  for (;;) {
    void* tag = nullptr;
    const Poller::Woken woken = poller->Wait(kPoolLinger, tag);
    if (woken == Poller::Woken::kStopped) {
      waitWord.fetch_sub(kWaiting);
      break;
    }
    if (woken == Poller::Woken::kTimedOut) {
      // Ends only while another thread is left waiting.
      uint64_t w = waitWord.load();
      bool leave = false;
      while (waitingOf(w) >= 2 && !(leave = waitWord.compare_exchange_weak(w, w - kWaiting))) {
      }
      if (leave) break;
      continue;
    }
    // The last waiting thread leaves to serve: another takes its place.
    if (waitingOf(waitWord.fetch_sub(kWaiting)) == 1) grow(false);
    if (watcherParked.load()) wakeWatcher();
    if (tag == &listenerTag) {
      acceptAll();
    } else {
      serveReady(static_cast<Connection*>(tag));
    }
    waitWord.fetch_add(kWaiting + kCameBack);
  }
  threadEnded();
}

// Starts a connection thread: up to the number of CPUs, or `beyondCpus` up
// to one more than the connection bound (enough for every connection and
// the listening socket). False when none was started.
bool Server::Impl::grow(bool beyondCpus) {
  const std::size_t limit = beyondCpus ? opts.maxConnections + 1 : cpus;
  if (threads.load() >= limit) return false;
  std::lock_guard lk(mu);
  if (poolStopped || threads.load() >= limit) return false;
  threads.fetch_add(1);
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::exception&) {
    threads.fetch_sub(1);
    return false;
  }
  return true;
}

void Server::Impl::threadEnded() {
  bool last;
  {
    std::lock_guard lk(mu);
    last = threads.fetch_sub(1) == 2 && !poolStopped;
    drainCv.notify_all();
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

// A connection thread that took the listening socket's report: takes every
// connection waiting, up to the bound, then hands the socket back to the
// poller. At the bound a report is a client knocking: an idle connection is
// closed for it (now, or as soon as one goes idle). The socket is accepted
// on outside the lock: while a thread is accepting, only that thread closes
// the listening socket.
void Server::Impl::acceptAll() {
  {
    std::lock_guard lk(mu);
    listenerArmed = false;
    listenerBusy = true;
    if (!mayAcceptLocked(false)) return;
  }
  for (;;) {
    tcp::socket sock(ioc);
    tcp::endpoint peer;
    error_code ec;
#ifdef __linux__
    // Non-blocking and closed on exec from the start: no further calls, and
    // no child process keeps a client's connection open.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      ec = error_code(errno, asio::error::get_system_category());
    } else {
      sock.assign(tcp::v4(), fd, ec);
      peer = tcp::endpoint(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
    }
#else
    acceptor.accept(sock, peer, ec);
    if (!ec) sock.non_blocking(true, ec);
    // Windows: accepted sockets do not take the listening socket's options.
    if (!ec) sock.set_option(tcp::no_delay(true), ec);
#endif
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::lock_guard lk(mu);
      listenerBusy = false;
      if (shuttingDown) {
        closeListenerLocked();
      } else {
        armListenerLocked();
      }
      return;
    }
    if (ec && transientAcceptError(ec)) {
      std::this_thread::sleep_for(kAcceptRetry);
      std::lock_guard lk(mu);
      if (!mayAcceptLocked(true)) return;
      continue;
    }
    if (ec) {
      std::lock_guard lk(mu);
      listenerBusy = false;
      closeListenerLocked();
      finishAcceptLocked(Error(fmt::format("http: приём соединения: {}", ec.message())));
      return;
    }
    if (!startConnection(std::move(sock), peer)) return;
  }
}

// Under mu, for the accepting thread: whether to accept another connection.
// If not, the listening socket is closed (shutdown), handed back to the
// poller (`took` some: whoever still waits knocks at once), or a knock is
// answered by closing an idle connection (or by the next one to go idle).
bool Server::Impl::mayAcceptLocked(bool took) {
  if (shuttingDown) {
    listenerBusy = false;
    closeListenerLocked();
    return false;
  }
  if (conns.size() < opts.maxConnections) return true;
  listenerBusy = false;
  if (took) {
    armListenerLocked();
  } else if (!makeRoom()) {
    knockPending.store(true);
  }
  return false;
}

// Under mu: the poller watches the listening socket again, unless it does
// already or a thread is accepting.
void Server::Impl::armListenerLocked() {
  if (listenerArmed || listenerBusy || shuttingDown || !acceptor.is_open()) return;
  if (poller->Arm(acceptor.native_handle(), &listenerTag).has_value()) {
    listenerArmed = true;
    // A client still waiting is reported anew; no idle connection need
    // close for it unless it knocks again at the bound.
    knockPending.store(false);
    return;
  }
  closeListenerLocked();
  finishAcceptLocked(Error("http: приём соединений: сокет не поставлен на ожидание"));
}

void Server::Impl::closeListenerLocked() {
  if (!acceptor.is_open()) return;
  poller->Remove(acceptor.native_handle());
  error_code ec;
  acceptor.close(ec);
  listenerArmed = false;
}

// Under mu, for Shutdown and Close: no new connection is accepted (a thread
// accepting now closes the listening socket itself), Serve returns, and the
// idle connections are closed; busy ones end after their reply.
void Server::Impl::stopAcceptingLocked() {
  shuttingDown = true;
  stopFlag.store(true);
  acceptDone = true;
  if (!listenerBusy) closeListenerLocked();
  for (auto& [id, conn] : conns) conn->closeIfIdle();
}

void Server::Impl::finishAcceptLocked(std::optional<Error> err) {
  if (err && !acceptDone) acceptErr = std::move(err);
  acceptDone = true;
  serveCv.notify_all();
}

// The accepting thread: a new connection joins conns and then the poller.
// False when no further one is to be accepted now (mayAcceptLocked).
bool Server::Impl::startConnection(tcp::socket sock, const tcp::endpoint& peer) {
  auto conn = std::make_shared<Connection>(*this, std::move(sock), endpointText(peer));
  bool tell = false;
  bool more = false;
  {
    std::lock_guard lk(mu);
    if (!mayAcceptLocked(true)) return false;  // Shutdown began meanwhile
    conn->setId(++nextId);
    // The connection is in conns before the poller can report it, so its
    // end (connectionDone) always finds it.
    conns.emplace(conn->id(), conn);
    // A sleeping watcher wakes for the first request's deadline.
    if (fresh.fetch_add(1) == 0 && watcherParked.load()) watchCv.notify_all();
    if (conns.size() == opts.maxConnections && opts.onLimitReached) {
      auto now = Clock::now();
      if (!limitNoted || now - lastLimitNote >= kLimitNoteInterval) {
        limitNoted = true;
        lastLimitNote = now;
        tell = true;
      }
    }
    more = mayAcceptLocked(true);
  }
  // Told outside the lock: the listener may log, and logging may wait.
  if (tell) opts.onLimitReached(opts.maxConnections);
  // Shutdown may have claimed it meanwhile: its socket is then shut down,
  // and the poller reports it at once.
  if (!poller->Add(conn->handle(), conn.get()).has_value()) {
    conn->drop();
    connectionDone(conn->id());
  }
  return more;
}

void Server::Impl::serveReady(Connection* conn) {
  if (conn->onReady()) connectionDone(conn->id());
}

void Server::Impl::connectionDone(uint64_t id) {
  std::lock_guard lk(mu);
  conns.erase(id);
  // A place is free: the listening socket is watched again.
  if (!listenerArmed) armListenerLocked();
  if (shuttingDown || conns.empty()) drainCv.notify_all();
}

// A connection went idle while a client knocks at the bound.
void Server::Impl::connectionIdle() {
  std::lock_guard lk(mu);
  if (knockPending.load() && makeRoom()) knockPending.store(false);
}

// Under mu, at the bound with a client waiting: closes the oldest idle
// connection, whose end (connectionDone) resumes accepting. With none idle
// the client waits in the system's queue for a busy one to end or go idle.
bool Server::Impl::makeRoom() {
  for (auto& [id, conn] : conns) {
    if (conn->closeIfIdle()) return true;
  }
  return false;
}

void Server::Impl::wakeWatcher() {
  std::lock_guard lk(mu);
  watchCv.notify_all();
}

// Under mu: closes the connections that sent nothing of a first request
// within the header time-out, and returns the first deadline of the others
// (max: none). One whose head is being read is timed by its own thread.
Clock::time_point Server::Impl::expireFirstRequests(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  if (fresh.load() == 0) return next;
  for (auto& [id, conn] : conns) {
    if (!conn->isFresh()) continue;
    const Clock::time_point deadline = conn->started() + opts.readHeaderTimeout;
    if (deadline <= now) {
      conn->closeIfIdle(true);
    } else {
      next = std::min(next, deadline);
    }
  }
  return next;
}

// The watcher thread. Every kWatchTurn while requests run or threads are
// busy: looks at the requests running for a whole turn, and starts threads
// when every one stayed busy for the turn. Between turns, and while it
// sleeps, it wakes for the first first-request deadline.
void Server::Impl::watch() {
  std::map<uint64_t, uint64_t> seen;
  int quiet = 0;
  // At the last turn, with no thread waiting: how many had come back by then.
  bool noneWaitingBefore = false;
  uint32_t cameBackBefore = 0;
  std::unique_lock lk(mu);
  auto busy = [this] {
    return handling.load() > 0 || waitingOf(waitWord.load()) < threads.load();
  };
  while (!watcherQuit) {
    const Clock::time_point nextDeadline = expireFirstRequests(Clock::now());
    if (busy()) {
      quiet = 0;
    } else if (++quiet >= kWatchTurnsBeforeSleep) {
      watcherParked.store(true);
      if (nextDeadline == Clock::time_point::max()) {
        watchCv.wait(lk, [&] { return watcherQuit || busy() || fresh.load() > 0; });
      } else {
        watchCv.wait_until(lk, nextDeadline, [&] { return watcherQuit || busy(); });
      }
      watcherParked.store(false);
      quiet = 0;
      seen.clear();
      noneWaitingBefore = false;
      continue;
    }
    watchCv.wait_until(lk, std::min(Clock::now() + kWatchTurn, nextDeadline), [this] { return watcherQuit; });
    if (watcherQuit) break;
    // No thread waited at either end of the turn, and none came back to wait
    // in between: more threads, so requests that run long (or clients that
    // send a head slowly) do not hold back the rest. Half as many again
    // each turn: many such requests are caught up with in a few turns.
    const uint64_t w = waitWord.load();
    const bool noneWaiting = waitingOf(w) == 0;
    if (noneWaiting && noneWaitingBefore && cameBackBefore == cameBackOf(w) && !poolStopped) {
      lk.unlock();
      for (std::size_t more = std::max<std::size_t>(1, threads.load() / 2); more > 0 && grow(true); --more) {
      }
      lk.lock();
    }
    noneWaitingBefore = noneWaiting;
    cameBackBefore = cameBackOf(w);
    if (handling.load() == 0) {
      seen.clear();
      continue;
    }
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
  BRELT_ASSIGN_OR_RETURN(impl->poller, Poller::New());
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
  // Accepted connections take this from the listening socket (Linux): replies
  // go out at once.
  impl->acceptor.set_option(tcp::no_delay(true), ec);
#endif
  impl->acceptor.bind(ep, ec);
  if (ec) return Failf("привязка: {}", ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("прослушивание: {}", ec.message());
  impl->acceptor.non_blocking(true, ec);
  if (ec) return Failf("прослушивание: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->addr = fmt::format("127.0.0.1:{}", impl->port);
  Impl* raw = impl.get();
  impl->watcher = std::thread([raw] { raw->watch(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  // Close only flags and shuts sockets down; it cannot fail, and a
  // destructor would have no one to tell.
  (void)Close();
  Impl& s = *impl_;
  {
    // The connection threads close what Close shut down.
    std::unique_lock lk(s.mu);
    s.drainCv.wait(lk, [&s] { return s.conns.empty(); });
    s.poolStopped = true;
  }
  s.poller->Stop();
  {
    std::unique_lock lk(s.mu);
    s.drainCv.wait(lk, [&s] { return s.threads.load() == 0; });
    s.closeListenerLocked();
    s.watcherQuit = true;
  }
  s.watchCv.notify_all();
  s.watcher.join();
}

const std::string& Server::Addr() const { return impl_->addr; }
int Server::Port() const { return impl_->port; }

::brelt::Status Server::Serve() {
  Impl& s = *impl_;
  std::unique_lock lk(s.mu);
  if (s.serving) return Fail("http: сервер уже обслуживает");
  s.serving = true;
  if (s.acceptDone) return Ok();
  if (!s.poller->Add(s.acceptor.native_handle(), &s.listenerTag).has_value()) {
    return Fail("http: приём соединений: сокет не поставлен на ожидание");
  }
  s.listenerArmed = true;
  lk.unlock();
  if (!s.grow(false)) {
    lk.lock();
    s.closeListenerLocked();
    return Fail("http: не удалось запустить поток соединений");
  }
  lk.lock();
  s.serveCv.wait(lk, [&s] { return s.acceptDone; });
  if (s.acceptErr) return Fail(*s.acceptErr);
  return Ok();
}

::brelt::Status Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.stopAcceptingLocked();
  }
  s.serveCv.notify_all();
  std::unique_lock lk(s.mu);
  auto drained = [&s] { return s.conns.empty(); };
  std::stop_token token = ctx.stopToken();
  bool ok = ctx.deadline() ? s.drainCv.wait_until(lk, token, *ctx.deadline(), drained)
                            : s.drainCv.wait(lk, token, drained);
  if (ok) return Ok();
  return FailWrap("http: остановка не дождалась запросов", ctx.err());
}

::brelt::Status Server::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.stopAcceptingLocked();
    for (auto& [id, conn] : s.conns) conn->shutdownSocket();
  }
  s.serveCv.notify_all();
  s.drainCv.notify_all();
  s.stopAll.cancel();
  return Ok();
}

}  // namespace brelt::http
