/*
 * Turns a request into a target, sends it over a kept or new connection and collects the reply up
 * to a size cap. Do fixes one deadline for the whole call, and exchange passes its asynchronous
 * steps to the OpRunner one at a time. A failed step goes through disconnect, so the next exchange
 * starts on a fresh connection. connectedTo and buf describe the open socket and must be reset
 * together with it.
 */
#include "http/client.h"

#include <algorithm>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/dial.h"
#include "http/op_runner.h"

namespace brelt::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Target {
  std::string host;  // "127.0.0.1:8080", also the Host header
  std::string name;
  std::string port;
  std::string target;
};

Result<Target> targetOf(const ClientRequest& req) {
  Target t;
  if (!req.url.empty()) {
    std::string_view url = req.url;
    if (!url.starts_with("http://")) return Failf("http: адрес {} не поддерживается (нужен http://)", req.url);
    url.remove_prefix(7);
    size_t slash = url.find_first_of("/?");
    t.host = std::string(url.substr(0, slash));
    t.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (t.target.starts_with('?')) t.target.insert(0, "/");
  } else {
    t.host = req.host;
    t.target = req.target.empty() ? "/" : req.target;
  }
  if (!SplitHostPort(t.host, t.name, t.port)) return Failf("http: адрес {} не вида хост:порт", t.host);
  return t;
}

}  // namespace

struct Client::Impl {
  std::chrono::milliseconds timeout;
  asio::io_context io;
  tcp::socket sock{io};
  beast::flat_buffer buf;
  std::string connectedTo;  // host of the open connection, empty when none

  // Leftover bytes in buf belong to the old connection and would be parsed as the start of the
  // next reply, so they go with the socket.
  void disconnect() {
    error_code ec;
    sock.close(ec);
    buf.clear();
    connectedTo.clear();
  }

  // One request on the open (or a new) connection. `replyStarted` tells
  // whether any reply byte arrived before a failure.
  Result<ClientResponse> exchange(detail::OpRunner& run, const Target& t, const ClientRequest& req,
                                  bool& replyStarted);
};

Result<ClientResponse> Client::Impl::exchange(detail::OpRunner& run, const Target& t, const ClientRequest& req,
                                               bool& replyStarted) {
  const std::string what = fmt::format("http: {} {}", req.method, t.host);
  // The runner's reason comes before ec: stopping a request closes the socket, and ec would then
  // only tell of the aborted step.
  auto fail = [&](const char* step, const error_code& ec) -> Result<ClientResponse> {
    disconnect();
    if (auto why = run.why()) return FailWrap(what, *why);
    return Failf("{}: {}: {}", what, step, ec.message());
  };
  if (connectedTo != t.host) {
    disconnect();
    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    error_code ec = run.run([&](auto handler) {
      resolver.async_resolve(t.name, t.port, tcp::resolver::numeric_service,
                             [&endpoints, handler](error_code e, tcp::resolver::results_type r) mutable {
                               endpoints = std::move(r);
                               handler(e);
                             });
    });
    if (ec || run.why()) return fail("адрес", ec);
    ec = run.run([&](auto handler) {
      asio::async_connect(sock, endpoints, [handler](error_code e, const tcp::endpoint&) mutable { handler(e); });
    });
    if (ec || run.why()) return fail("подключение", ec);
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // Set only after the connect succeeded, since a matching name makes the next exchange skip
    // resolving and connecting.
    connectedTo = t.host;
  }

  bhttp::request<bhttp::string_body> msg;
  msg.method_string(req.method);
  msg.target(t.target);
  msg.version(11);
  msg.set(bhttp::field::host, t.host);
  for (const auto& [name, value] : req.headers) msg.insert(name, value);
  msg.body() = req.body;
  // The connection is kept for the next request unless the caller asked
  // for it to close (then the reply's "close" ends it below).
  if (!req.headers.Has("Connection")) msg.keep_alive(true);
  // Derives the body's length header from msg, so it has to follow the method and the body.
  msg.prepare_payload();
  error_code ec = run.run([&](auto handler) { bhttp::async_write(sock, msg, handler); });
  if (ec || run.why()) return fail("отправка", ec);

  bhttp::response_parser<bhttp::buffer_body> parser;
  // The parser's own limit would turn a long body into an error; the loop below cuts it at maxBody
  // instead.
  parser.body_limit(boost::none);
  parser.header_limit(64 << 10);
  // A reply to HEAD may declare a length but carries no body; without this the parser would wait
  // for one.
  if (req.method == "HEAD") parser.skip(true);
  ec = run.run([&](auto handler) { bhttp::async_read_header(sock, buf, parser, handler); });
  // Taken before the error check, because Do needs it precisely when this read failed.
  replyStarted = parser.got_some();
  if (ec || run.why()) return fail("ответ", ec);

  ClientResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) out.headers.Add(field.name_string(), field.value());
  char chunk[16 << 10];
  while (!parser.is_done() && out.body.size() < req.maxBody) {
    // With maxBody 20000 the first room is 16384 and, once that is filled, the next is 3616, so
    // the body never passes the cap.
    std::size_t room = std::min(sizeof chunk, req.maxBody - out.body.size());
    parser.get().body().data = chunk;
    parser.get().body().size = room;
    ec = run.run([&](auto handler) { bhttp::async_read(sock, buf, parser, handler); });
    // need_buffer only says that chunk is full while the body goes on.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || run.why()) return fail("тело ответа", ec);
    // The parser leaves the unused space in size, so room minus size is what it wrote.
    out.body.append(chunk, room - parser.get().body().size);
  }
  // The unread rest of a cut body would be taken for the next reply, so such a connection cannot
  // be kept.
  if (!parser.is_done() || !parser.get().keep_alive()) disconnect();
  return out;
}

Client::Client(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) { impl_->timeout = timeout; }

Client::~Client() = default;

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& req) {
  BRELT_ASSIGN_OR_RETURN(Target t, targetOf(req));
  // Checked before the socket is touched, so a context that is already done leaves a kept
  // connection open.
  if (ctx.done()) return FailWrap(fmt::format("http: {} {}", req.method, t.host), ctx.err());
  auto deadline = Context::Clock::now() + impl_->timeout;
  if (ctx.deadline()) deadline = std::min(deadline, *ctx.deadline());
  Impl& s = *impl_;
  detail::OpRunner run(s.io, ctx, deadline, [&s] {
    error_code ec;
    s.sock.close(ec);
  });
  // Must be read before exchange, which changes connectedTo.
  const bool reused = s.connectedTo == t.host;
  bool replyStarted = false;
  Result<ClientResponse> r = s.exchange(run, t, req, replyStarted);
  // A kept connection that the server had closed fails before any reply;
  // one fresh connection settles it, for requests that may be sent twice.
  const bool idempotent = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
  // The failed exchange has already disconnected, so this one connects anew, under the same runner
  // and what is left of the same deadline.
  if (!r.has_value() && reused && idempotent && !replyStarted && !run.why()) {
    r = s.exchange(run, t, req, replyStarted);
  }
  return r;
}

}  // namespace brelt::http
