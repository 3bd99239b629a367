/*
 * Opens a TCP connection in two blocking steps, name resolution and then connect, both run by one
 * OpRunner on the calling thread. The io_context they run on belongs to the connection object, so
 * it lives as long as the socket. When the context stops or its deadline passes, the runner's
 * abort cancels the resolver and closes the socket, which ends the step under way.
 */
#include "http/dial.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "http/op_runner.h"

namespace brelt::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class TcpConn : public Conn {
 public:
  TcpConn() : sock(io) {}
  ~TcpConn() override { Close(); }

  std::string RemoteAddr() const override {
    error_code ec;
    tcp::endpoint ep = sock.remote_endpoint(ec);
    if (ec) return {};
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

  void Close() override {
    error_code ec;
    sock.close(ec);
  }

  // Declared before the socket, which is built on it and so must be destroyed first.
  asio::io_context io;
  tcp::socket sock;
};

}  // namespace

// For "[::1]:80" the bracket closes at index 4, so the host is "::1" and the port "80". An empty
// host passes, an empty port does not, and the outputs may be written even on false.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(address.substr(0, colon));
    // An unbracketed IPv6 address is refused: "::1:80" would leave "::1" as the host.
    if (host.find(':') != std::string::npos) return false;
    port = std::string(address.substr(colon + 1));
  }
  return !port.empty();
}

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network, std::string_view address) {
  const std::string what = fmt::format("соединение {} {}", network, address);
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Failf("{}: сеть не поддерживается", what);
  }
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return Failf("{}: адрес не вида хост:порт", what);
  if (ctx.done()) return FailWrap(what, ctx.err());

  auto conn = std::make_unique<TcpConn>();
  tcp::resolver resolver(conn->io);
  TcpConn* raw = conn.get();
  // Declared after the resolver, so its destructor, which still polls the io_context, runs first.
  detail::OpRunner runner(raw->io, ctx, ctx.deadline(), [&resolver, raw] {
    resolver.cancel();
    raw->Close();
  });
  tcp::resolver::results_type endpoints;
  auto flags = tcp::resolver::numeric_service;
  error_code ec = runner.run([&](auto handler) {
    auto onResolve = [&endpoints, handler](error_code e, tcp::resolver::results_type r) mutable {
      endpoints = std::move(r);
      handler(e);
    };
    if (network == "tcp4") {
      resolver.async_resolve(tcp::v4(), host, port, flags, onResolve);
    } else if (network == "tcp6") {
      resolver.async_resolve(tcp::v6(), host, port, flags, onResolve);
    } else {
      resolver.async_resolve(host, port, flags, onResolve);
    }
  });
  // Asked before ec, because an aborted step can set ec too, and that would hide the stop or
  // deadline.
  if (auto why = runner.why()) return FailWrap(what, *why);
  if (ec) return Failf("{}: {}", what, ec.message());
  ec = runner.run([&](auto handler) {
    asio::async_connect(conn->sock, endpoints, [handler](error_code e, const tcp::endpoint&) mutable { handler(e); });
  });
  if (auto why = runner.why()) return FailWrap(what, *why);
  if (ec) return Failf("{}: {}", what, ec.message());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace brelt::http
