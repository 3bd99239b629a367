// The loopback HTTP/1.1 server: listens on 127.0.0.1 and runs one Handler
// for each request, on a pool of connection threads that take whichever
// connection has a request waiting (a connection between requests holds no
// thread).
//
// Life of a server:
//   Listen  — binds the port (0: the system picks one); nothing is served yet.
//   Serve   — accepts connections until Shutdown or Close; blocks.
//   Shutdown(ctx) — stops accepting, closes idle keep-alive connections,
//             lets running requests finish and their connections close; it
//             gives up only when `ctx` ends (then it returns the context's
//             error and the stragglers keep running until Close or the
//             destructor).
//   Close   — drops every connection now and stops every request's context.
// The destructor closes and waits for the connection threads.
//
// A request's life on its connection: the header is read, the handler runs
// at once, and the body stays on the wire until the handler calls
// Request::ReadBody with its own limit. So a request refused on its headers
// (no token, no session) is answered without its body being read; when a
// body is left unread the reply goes out with "Connection: close", the
// server stops sending and discards what still arrives for at most
// `lingerTimeout` (so the client reads the reply instead of a reset), and
// the connection ends.
//
// Time-outs: a request's header must arrive within `readHeaderTimeout`
// (counted from the connection's start for the first request, from the first
// byte for later ones on a keep-alive connection); a body the handler asks
// for within `readBodyTimeout`; a reply must be taken by the client within
// `writeTimeout`. So no client holds a connection past Shutdown longer than
// those bounds. An idle keep-alive connection waits as long as the client
// keeps it (Shutdown closes it at once), and handlers take as long as they
// take.
//
// Limits: a declared body above `maxBodyBytes` gets 413 before the handler
// runs, headers above `maxHeaderBytes` get 431, unreadable requests 400;
// each closes the connection.
//
// Connections: at most `maxConnections` are served at once; beyond it new
// ones wait in the system's accept queue, and each one that waits has the
// oldest connection without a whole request closed for it — an idle
// keep-alive connection, one that has sent nothing yet, or one whose head
// has not ended. A connection whose request has arrived is never closed to
// make room, so a client that sent one gets its answer however many others
// crowd the bound; while every connection has a request, new ones wait
// until one ends or goes idle. A connection that sends no whole head is
// closed after `readHeaderTimeout`.
//
// Threads: as many as there are CPUs serve quick requests; a handler that
// runs long holds its thread, and when every thread has been busy for a
// tenth of a second more start (up to one per connection), so such
// requests never hold back the rest. Threads beyond the first end after
// ten idle seconds.
//
// THREAD-SAFETY: Serve, Shutdown and Close may be called from any thread;
// handlers run concurrently, each request on one thread from its start to
// its reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/response.h"

namespace brelt::http {

struct ServerOptions {
  int port = 0;
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds readBodyTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds lingerTimeout = std::chrono::seconds(1);
  std::size_t maxBodyBytes = 1 << 20;
  std::size_t maxHeaderBytes = 64 << 10;
  std::size_t maxConnections = 1024;
  // Told when a new connection takes the last place under maxConnections,
  // at most once a minute; called on the accepting thread, outside the
  // server's locks.
  std::function<void(std::size_t maxConnections)> onLimitReached;
};

class Server {
 public:
  // Binds 127.0.0.1:port. The error names the failed step and the system's
  // reason, e.g. "привязка: Address already in use".
  static Result<std::unique_ptr<Server>> Listen(const ServerOptions& opts, Handler handler);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:<port>".
  const std::string& Addr() const;
  int Port() const;

  // Blocks until Shutdown or Close (then none) or until accepting fails.
  ::brelt::Status Serve();
  ::brelt::Status Shutdown(const Context& ctx);
  ::brelt::Status Close();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelt::http
