// Inside the http module only: what every part of one HTTP server reads —
// the options, the handler, the poller that reports ready sockets, the stop
// of every request's context — and the two counters the watcher sleeps on.
//
// The parts (server.cpp puts them together):
//   Acceptor    — the listening socket, and making room at the connection bound
//   Connections — the live connections, oldest first, and which one gives way
//   Connection  — one client's socket and the request cycle on it
//   Pool        — the connection threads that wait on the poller
//   Watcher     — header time-outs, clients gone mid-request, pool growth
//
// Lock order, outermost first (a part takes a later lock while holding an
// earlier one, never the reverse):
//   Acceptor::mu_ → Connections::mu_ → Connection::mu_ → the poller's own.
// Pool::mu_ and Watcher::mu_ are taken alone.
//
// THREAD-SAFETY: the fields are set before Serve and only read afterwards,
// except the atomics.
#pragma once

#include <atomic>
#include <memory>

#include "base/context.h"
#include "http/head.h"
#include "http/poller.h"
#include "http/response.h"
#include "http/server.h"

namespace brelt::http::detail {

struct ServerShared {
  ServerShared(const ServerOptions& o, Handler h, std::unique_ptr<Poller> p)
      : opts(o), handler(std::move(h)), poller(std::move(p)) {
    if (opts.maxConnections == 0) opts.maxConnections = 1;
  }

  HeadLimits headLimits() const { return {.maxHeaderBytes = opts.maxHeaderBytes, .maxBodyBytes = opts.maxBodyBytes}; }
  bool stopping() const { return stopFlag.load(); }

  ServerOptions opts;
  Handler handler;
  std::unique_ptr<Poller> poller;
  CancelSource stopAll;               // Close stops every request's context through it
  std::atomic<bool> stopFlag{false};  // Shutdown or Close began
  std::atomic<int> handling{0};       // requests running now
  std::atomic<int> fresh{0};          // connections that have not sent a first request
};

}  // namespace brelt::http::detail
