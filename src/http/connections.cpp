/*
 * Holds the server's connections by id and applies closing decisions across them. Closing only
 * asks a connection to end; its entry stays until remove is called, and removing the last one
 * wakes the waitEmpty callers. The map is guarded by mu_, which is held while calling into
 * connections.
 */
#include "http/connections.h"

#include <algorithm>

namespace brelt::http::detail {

std::size_t Connections::add(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lk(mu_);
  conn->setId(++nextId_);
  conns_.emplace(conn->id(), conn);
  return conns_.size();
}

void Connections::remove(uint64_t id) {
  std::lock_guard lk(mu_);
  conns_.erase(id);
  if (conns_.empty()) drained_.notify_all();
}

// Stops at the first connection that gives way; false means that none could.
bool Connections::makeRoom() {
  std::lock_guard lk(mu_);
  for (auto& [id, conn] : conns_) {
    if (conn->giveWay()) return true;
  }
  return false;
}

void Connections::closeIdle() {
  std::lock_guard lk(mu_);
  for (auto& [id, conn] : conns_) conn->closeIfIdle();
}

void Connections::shutdownAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, conn] : conns_) conn->shutdownSocket();
  drained_.notify_all();
}

// Returns when to look again, or max when nothing is pending. With a 10 s limit and starts at 0
// and 4 s, a call at 11 s tries to close the first and returns 14 s.
Connections::Clock::time_point Connections::expireFirstRequests(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  if (srv_.fresh.load() == 0) return next;
  std::lock_guard lk(mu_);
  for (auto& [id, conn] : conns_) {
    if (!conn->isFresh()) continue;
    const Clock::time_point deadline = conn->started() + srv_.opts.readHeaderTimeout;
    if (deadline <= now) {
      conn->closeUnstarted();
    } else {
      next = std::min(next, deadline);
    }
  }
  return next;
}

// The copied pointers keep connections alive after the lock is released, even if they are removed
// meanwhile.
std::vector<std::shared_ptr<Connection>> Connections::snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(conns_.size());
  for (const auto& [id, conn] : conns_) out.push_back(conn);
  return out;
}

// False means that the deadline or a stop came while connections remained.
bool Connections::waitEmpty(const Context& ctx) {
  std::unique_lock lk(mu_);
  auto drained = [this] { return conns_.empty(); };
  std::stop_token token = ctx.stopToken();
  return ctx.deadline() ? drained_.wait_until(lk, token, *ctx.deadline(), drained)
                        : drained_.wait(lk, token, drained);
}

void Connections::waitEmpty() {
  std::unique_lock lk(mu_);
  drained_.wait(lk, [this] { return conns_.empty(); });
}

}  // namespace brelt::http::detail
