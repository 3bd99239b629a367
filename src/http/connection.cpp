#include "http/connection.h"

#include <algorithm>

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <fmt/format.h>

namespace brelt::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ops = boost::asio::detail::socket_ops;

// Header values come from handlers; a line break inside one would start a
// header of the caller's choosing.
std::string headerSafe(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace

void Connection::shutdownSocket(bool report) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  stream_.abort();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  if (report) srv_.poller->Report(sock_.native_handle());
}

// Moves the connection from `from` to kClaimed and shuts its socket down; an
// armed socket is then reported by the poller, and a thread reading a head
// ends its wait.
bool Connection::claim(int from) {
  if (!state_.compare_exchange_strong(from, kClaimed)) return false;
  if (from == kFresh) srv_.fresh.fetch_sub(1);
  shutdownSocket(from != kReading);
  return true;
}

bool Connection::giveWay() {
  const int now = state_.load();
  if (now != kFresh && now != kIdle && now != kReading) return false;
  return !headWaiting() && claim(now);
}

bool Connection::closeIfIdle() { return claim(kFresh) || claim(kIdle); }

bool Connection::closeUnstarted() { return isFresh() && !headWaiting() && claim(kFresh); }

// Whether what the system holds for the connection, not yet read, ends a
// request head: the client has sent its whole request and is owed a reply.
// A head whose end is still to come, or is past the header cap, is not.
bool Connection::headWaiting() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  error_code ec;
  const std::size_t pending = sock_.available(ec);
  if (ec || pending == 0) return false;
  std::string bytes(std::min(pending, srv_.opts.maxHeaderBytes + 4), '\0');
  ops::buf b;
  ops::init_buf(b, bytes.data(), bytes.size());
  // The socket does not block: this only looks at what has arrived.
  const auto n = ops::recv(sock_.native_handle(), &b, 1, asio::socket_base::message_peek, ec);
  if (n <= 0) return false;
  const std::string_view seen(bytes.data(), static_cast<std::size_t>(n));
  return seen.find("\r\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos;
}

void Connection::drop() {
  int from = kFresh;
  if (state_.compare_exchange_strong(from, kClaimed)) srv_.fresh.fetch_sub(1);
  closeSocket();
}

void Connection::watchTurn(uint64_t& seen) {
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

void Connection::closeSocket() {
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

bool Connection::onReady() {
  int was = state_.load();
  do {
    if (was == kClaimed) {
      closeSocket();
      return true;
    }
  } while (!state_.compare_exchange_weak(was, kReading));
  if (was == kFresh) srv_.fresh.fetch_sub(1);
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
      if (buf_.size() > 0) state_.store(kReading);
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
  owner_.WentIdle();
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
  PrepareParser(parser, srv_.headLimits());
  std::optional<Request> req = readRequest(parser, first);
  if (!req) return false;
  const auto& msg = parser.get();
  const unsigned version = ReplyVersion(parser);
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
  HeadFeed feed(parser, srv_.headLimits());
  for (;;) {
    if (buf_.size() > 0) {
      const auto pending = buf_.data();
      buf_.consume(feed.Put(std::string_view(static_cast<const char*>(pending.data()), pending.size()), ec));
      if (ec != bhttp::error::need_more) return;
    }
    std::size_t got = stream_.read_some(buf_.prepare(beast::read_size(buf_, 64 << 10)), ec);
    if (ec == asio::error::eof) {
      PutEnd(parser, ec);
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
  // The head is whole (or answered with a refusal): from here on the
  // connection has a request to answer and never gives way. One that gave
  // way while its head was read ends here.
  int reading = kReading;
  if (!state_.compare_exchange_strong(reading, kHandling)) return std::nullopt;
  const bool read = !ec;
  if (int status = HeadRefusal(ec, parser); status != 0) {
    refuse(status, parser);
    return std::nullopt;
  }
  if (!read) return std::nullopt;
  Request req = RequestFromHead(parser);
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
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, ReplyVersion(parser)};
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
  const unsigned version = ReplyVersion(parser);
  Response res;
  res.Text(status, RefusalText(status));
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
  if (srv_.handling.fetch_add(1) == 0) owner_.WakeWatcher();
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

}  // namespace brelt::http::detail
