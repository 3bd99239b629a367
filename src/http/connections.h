// Inside the http module only: the live connections of one HTTP server, in
// the order they were accepted, and which of them gives way when a new
// client needs a place at the connection bound.
//
// State, under mu_: the connections by id (ids rise with every accept, so
// the map's order is oldest first) and the next id. A connection is in the
// map from before the poller can report it until its end, so its end always
// finds it. `drained_` is told whenever the map becomes empty.
//
// Lock order: mu_ is taken under Acceptor's lock or alone; under it, a
// connection's own lock (giveWay, closeIfIdle, closeUnstarted, shutdownSocket).
//
// THREAD-SAFETY: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "http/connection.h"
#include "http/server_shared.h"

namespace brelt::http::detail {

class Connections {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connections(ServerShared& srv) : srv_(srv) {}

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  // Gives the connection its id and keeps it; returns how many there are now.
  std::size_t add(const std::shared_ptr<Connection>& conn);
  // Forgets an ended connection.
  void remove(uint64_t id);

  // At the bound with a client waiting: closes the oldest connection without
  // a whole request (Connection::giveWay: idle, waiting for its first
  // request, or with a head not yet ended), whose end frees its place. A
  // connection whose request has arrived is never chosen, so a client that
  // sent one is answered however many others crowd the bound. False when
  // every connection has a request (the client then waits in the system's
  // queue for one to end or go idle).
  bool makeRoom();
  // Shutdown: closes every idle connection; busy ones end after their reply.
  void closeIdle();
  // Close: ends every wait on every connection's socket.
  void shutdownAll();
  // Closes the connections that sent no whole first request within the
  // header time-out, and returns the first deadline of the others (max:
  // none). One whose head is being read is timed by its own thread, and one
  // whose head has arrived is read by the thread that takes it.
  Clock::time_point expireFirstRequests(Clock::time_point now);
  // The connections now, for the watcher to look at outside the lock.
  std::vector<std::shared_ptr<Connection>> snapshot() const;

  // Until none is left; false when `ctx` ended first.
  bool waitEmpty(const Context& ctx);
  void waitEmpty();

 private:
  ServerShared& srv_;
  mutable std::mutex mu_;
  std::condition_variable_any drained_;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::shared_ptr<Connection>> conns_;
};

}  // namespace brelt::http::detail
