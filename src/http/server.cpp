// Threads: one I/O thread runs every socket operation and timer of the server
// (so no socket is ever touched by two threads), and each connection has a
// thread of its own that reads, handles and writes its requests in order,
// handing each socket operation to the I/O thread and waiting for it.
#include "http/server.h"

#include <array>
#include <condition_variable>
#include <future>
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
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <fmt/format.h>

namespace brelt::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct IoResult {
  error_code ec;
  std::size_t n = 0;
};

// Completion handler that hands an operation's outcome to the waiting
// connection thread; the promise is shared so that it outlives the wait.
struct Completion {
  std::shared_ptr<std::promise<IoResult>> p;
  void operator()(error_code ec) const { p->set_value({ec, 0}); }
  void operator()(error_code ec, std::size_t n) const { p->set_value({ec, n}); }
};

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

bool parseError(const error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more;
}

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

class Connection;

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Handler h) : opts(o), handler(std::move(h)) {}

  void accept();
  void onAccept(const error_code& ec, tcp::socket sock);
  void finishAccept(std::optional<Error> err);
  void startConnection(tcp::socket sock);
  void connectionDone(uint64_t id);
  void reapFinished();
  bool stopping() {
    std::lock_guard lk(mu);
    return shuttingDown || closed;
  }

  ServerOptions opts;
  Handler handler;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  std::thread ioThread;
  std::string addr;
  int port = 0;
  CancelSource stopAll;  // Close() stops every request's context through it

  std::mutex mu;
  std::condition_variable_any cv;
  bool serving = false;
  bool acceptDone = false;
  bool shuttingDown = false;
  bool closed = false;
  std::optional<Error> acceptErr;
  uint64_t nextId = 0;
  std::map<uint64_t, std::shared_ptr<Connection>> conns;
  std::map<uint64_t, std::thread> threads;
  std::vector<std::thread> finished;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection>, public BodySource {
 public:
  Connection(Server::Impl& srv, uint64_t id, tcp::socket sock, std::string remote)
      : srv_(srv), id_(id), sock_(std::move(sock)), timer_(srv.ioc), remote_(std::move(remote)) {}

  // The connection thread.
  void run();
  // The connection thread, from inside the handler (Request::ReadBody).
  Result<std::string_view> Read(std::size_t limit) override;
  // I/O thread only.
  void closeSocket() {
    error_code ec;
    timing_ = false;
    timer_.cancel();
    sock_.close(ec);
  }

  bool idle = false;  // guarded by the server's mu; Shutdown closes idle connections

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  template <class Init>
  IoResult io(Init&& init);
  void serveLoop();
  bool setIdle(bool v);
  void armTimer(std::chrono::milliseconds after);
  void disarm();
  IoResult readHeader(Parser& parser, bool first);
  std::optional<Request> readRequest(Parser& parser, bool first);
  ::brelt::Status readBody(Parser& parser, std::size_t limit);
  void refuse(const error_code& ec, const Parser& parser);
  void watchPeer();
  Response handle(Request& req);
  bool write(Response res, bool head, unsigned version, bool keepAlive);
  void replyAndClose(int status, std::string_view text, unsigned version);
  void lingerClose();
  void drain(Completion done);

  Server::Impl& srv_;
  uint64_t id_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::string remote_;
  bool timing_ = false;  // I/O thread only: an operation is being timed

  // The request being handled (connection thread only).
  Parser* parser_ = nullptr;
  std::shared_ptr<CancelSource> stop_;  // stops the request's context
  std::optional<Error> bodyErr_;        // why its body was not read
  std::array<char, 4096> scratch_{};    // what lingerClose discards
};

template <class Init>
IoResult Connection::io(Init&& init) {
  auto p = std::make_shared<std::promise<IoResult>>();
  auto f = p->get_future();
  asio::post(srv_.ioc, [&init, done = Completion{p}]() mutable { init(done); });
  return f.get();
}

void Connection::run() {
  try {
    serveLoop();
  } catch (...) {
    // Nothing may escape a thread; the connection just ends.
  }
  io([this](Completion done) {
    closeSocket();
    done(error_code{});
  });
  srv_.connectionDone(id_);
}

void Connection::serveLoop() {
  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(srv_.opts.maxHeaderBytes));
    parser.body_limit(srv_.opts.maxBodyBytes);
    std::optional<Request> req = readRequest(parser, first);
    if (!req) return;
    const auto& msg = parser.get();
    const unsigned version = msg.version();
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

bool Connection::setIdle(bool v) {
  std::lock_guard lk(srv_.mu);
  if (v && (srv_.shuttingDown || srv_.closed)) return false;
  idle = v;
  return true;
}

// I/O thread only: closes the socket when the operation now starting has
// not ended (disarm) within `after`.
void Connection::armTimer(std::chrono::milliseconds after) {
  timing_ = true;
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    // An expiry already queued when the operation ended must not close.
    if (!ec && self->timing_) self->closeSocket();
  });
}

// I/O thread only.
void Connection::disarm() {
  timing_ = false;
  timer_.cancel();
}

// Waits for the first byte of the next request as an idle connection (the
// kind Shutdown closes), then reads the header under the header timer, all
// in one turn of the I/O thread. The first request's header time counts
// from the connection's start; a later one's from its first byte, so a
// quiet keep-alive connection is not timed.
IoResult Connection::readHeader(Parser& parser, bool first) {
  if (!setIdle(true)) return {asio::error::operation_aborted};
  return io([this, &parser, first](Completion done) {
    if (first) armTimer(srv_.opts.readHeaderTimeout);
    auto read = [this, &parser, first, done] {
      if (!first) armTimer(srv_.opts.readHeaderTimeout);
      bhttp::async_read_header(sock_, buf_, parser, [this, done](error_code ec, std::size_t n) {
        disarm();
        done(ec, n);
      });
    };
    if (buf_.size() > 0) {
      setIdle(false);
      read();
      return;
    }
    sock_.async_wait(tcp::socket::wait_read, [this, read, done](error_code ec) {
      setIdle(false);
      if (ec) {
        done(ec);
        return;
      }
      read();
    });
  });
}

std::optional<Request> Connection::readRequest(Parser& parser, bool first) {
  IoResult r = readHeader(parser, first);
  if (r.ec) {
    refuse(r.ec, parser);
    return std::nullopt;
  }
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  SplitTarget(req.target, req.path, req.query);
  for (const auto& field : msg) req.headers.Add(field.name_string(), field.value());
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
    watchPeer();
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
  if (beast::iequals(msg[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, msg.version()};
    if (io([this, &cont](Completion done) { bhttp::async_write(sock_, cont, done); }).ec) {
      return Fail("http: тело запроса не прочитано: клиент ушёл");
    }
  }
  parser.body_limit(limit);
  IoResult r = io([this, &parser](Completion done) {
    armTimer(srv_.opts.readBodyTimeout);
    bhttp::async_read(sock_, buf_, parser, [this, done](error_code ec, std::size_t n) {
      disarm();
      done(ec, n);
    });
  });
  if (!r.ec) return Ok();
  if (r.ec == bhttp::error::body_limit) return Fail(ErrBodyTooLarge);
  return Fail(fmt::format("http: тело запроса не прочитано: {}", r.ec.message()));
}

// Answers a request that cannot be served; a connection that ended, timed
// out or was closed by the server gets nothing.
void Connection::refuse(const error_code& ec, const Parser& parser) {
  const unsigned version = parser.is_header_done() ? parser.get().version() : 11;
  if (ec == bhttp::error::header_limit) {
    replyAndClose(431, "431 request header fields too large\n", version);
  } else if (ec == bhttp::error::body_limit) {
    // Also a declared length above the cap, refused while the header is read.
    replyAndClose(413, "413 request entity too large\n", version);
  } else if (parseError(ec)) {
    replyAndClose(400, "400 bad request\n", version);
  }
}

// Has the I/O thread watch the socket while the handler runs: a client that
// goes away stops the request's context. The watch starts once the body is
// read (it would race a body read on the same socket) and ends when the reply
// is written (see write).
void Connection::watchPeer() {
  asio::post(srv_.ioc, [self = shared_from_this(), stop = stop_] {
    self->sock_.async_wait(tcp::socket::wait_read, [self, stop](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      error_code aec;
      std::size_t avail = self->sock_.available(aec);
      // Readable with nothing to read is the peer's close; bytes are a
      // pipelined request, which is no reason to stop this one.
      if (ec || aec || avail == 0) stop->cancel();
    });
  });
}

Response Connection::handle(Request& req) {
  stop_ = std::make_shared<CancelSource>(srv_.stopAll.context());
  req.ctx = stop_->context();
  if (parser_->is_done()) watchPeer();
  Response res;
  try {
    srv_.handler(req, res);
  } catch (...) {
    res = Response{};
    res.Text(500, "500 internal server error\n");
    res.SetHeader("Connection", "close");
  }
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
  IoResult r = io([this, &sr, head](Completion done) {
    // Ends the watch over the handler, if one runs.
    error_code ignored;
    sock_.cancel(ignored);
    armTimer(srv_.opts.writeTimeout);
    auto finish = [this, done](error_code ec, std::size_t n) {
      disarm();
      done(ec, n);
    };
    if (head) {
      bhttp::async_write_header(sock_, sr, finish);
    } else {
      bhttp::async_write(sock_, sr, finish);
    }
  });
  return !r.ec;
}

void Connection::replyAndClose(int status, std::string_view text, unsigned version) {
  Response res;
  res.Text(status, text);
  write(std::move(res), false, version, false);
  io([this](Completion done) {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    done(error_code{});
  });
}

// After a reply to a request whose body was left unread: stop sending and
// discard what the client still sends, for at most the linger time, so that
// closing does not reset the connection before the client has read the reply.
void Connection::lingerClose() {
  io([this](Completion done) {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    armTimer(srv_.opts.lingerTimeout);
    drain(done);
  });
}

// I/O thread only.
void Connection::drain(Completion done) {
  sock_.async_read_some(asio::buffer(scratch_), [this, done](error_code ec, std::size_t) {
    if (ec) {
      disarm();
      done(ec);
      return;
    }
    drain(done);
  });
}

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket sock) {
  if (!ec) {
    startConnection(std::move(sock));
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
  reapFinished();
  std::lock_guard lk(mu);
  if (shuttingDown || closed) return;
  uint64_t id = ++nextId;
  auto conn = std::make_shared<Connection>(*this, id, std::move(sock), endpointText(peer));
  conns.emplace(id, conn);
  try {
    threads.emplace(id, std::thread([conn] { conn->run(); }));
  } catch (const std::exception&) {
    conns.erase(id);
    conn->closeSocket();
  }
}

void Server::Impl::connectionDone(uint64_t id) {
  {
    std::lock_guard lk(mu);
    conns.erase(id);
    auto it = threads.find(id);
    if (it != threads.end()) {
      finished.push_back(std::move(it->second));
      threads.erase(it);
    }
  }
  cv.notify_all();
}

void Server::Impl::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu);
    done.swap(finished);
  }
  for (std::thread& t : done) t.join();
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
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Close();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [this] { return impl_->conns.empty(); });
  }
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->ioThread.join();
  impl_->reapFinished();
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
    s.acceptDone = true;
    for (auto& [id, conn] : s.conns) {
      if (conn->idle) asio::post(s.ioc, [c = conn] { c->closeSocket(); });
    }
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
    s.acceptDone = true;
    for (auto& [id, conn] : s.conns) asio::post(s.ioc, [c = conn] { c->closeSocket(); });
  }
  s.cv.notify_all();
  s.stopAll.cancel();
  asio::post(s.ioc, [&s] {
    error_code ec;
    s.acceptor.close(ec);
    s.acceptRetry.cancel();
  });
  return Ok();
}

}  // namespace brelt::http
