// The server is put together from parts, each in a file of its own with its
// state and its lock order (server_shared.h lists them): the Acceptor takes
// connections up to the bound and makes room at it, Connections keeps them
// oldest first, a Connection runs its request cycle on whichever Pool thread
// the poller hands it to, and the Watcher times first requests, notices
// clients gone mid-request and grows the Pool. Impl wires them together and
// carries the few messages between them.
#include "http/server.h"

#include <fmt/format.h>

#include "http/acceptor.h"
#include "http/connection.h"
#include "http/connections.h"
#include "http/pool.h"
#include "http/server_shared.h"
#include "http/watcher.h"

namespace brelt::http {

struct Server::Impl final : detail::ConnectionOwner {
  Impl(const ServerOptions& opts, Handler handler, std::unique_ptr<detail::Poller> poller)
      : shared(opts, std::move(handler), std::move(poller)),
        conns(shared),
        acceptor(shared, conns, *this),
        // Enough threads for every connection and the listening socket.
        pool(*shared.poller, shared.opts.maxConnections + 1, [this](void* tag) { serve(tag); },
             [this] { watcher.wake(); }),
        watcher(shared, conns, pool) {}

  void WakeWatcher() override { watcher.wake(); }
  void WentIdle() override { acceptor.wentIdle(); }

  // A connection thread took a report: the listening socket's, or a
  // connection's, which is forgotten once it ended.
  void serve(void* tag) {
    if (tag == acceptor.tag()) {
      acceptor.onReport();
      return;
    }
    auto* conn = static_cast<detail::Connection*>(tag);
    const uint64_t id = conn->id();
    if (!conn->onReady()) return;
    conns.remove(id);
    acceptor.placeFreed();
  }

  detail::ServerShared shared;
  detail::Connections conns;
  detail::Acceptor acceptor;
  detail::Pool pool;
  detail::Watcher watcher;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Listen(const ServerOptions& opts, Handler handler) {
  if (opts.port < 0 || opts.port > 65535) return Failf("порт {} вне диапазона", opts.port);
  BRELT_ASSIGN_OR_RETURN(std::unique_ptr<detail::Poller> poller, detail::Poller::New());
  auto impl = std::make_unique<Impl>(opts, std::move(handler), std::move(poller));
  BRELT_TRY(impl->acceptor.open(opts.port));
  impl->watcher.start();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  // Close only flags and shuts sockets down; it cannot fail, and a
  // destructor would have no one to tell.
  (void)Close();
  Impl& s = *impl_;
  // The connection threads close what Close shut down.
  s.conns.waitEmpty();
  s.pool.stop();
  s.acceptor.close();
  s.watcher.stop();
}

const std::string& Server::Addr() const { return impl_->acceptor.addr(); }
int Server::Port() const { return impl_->acceptor.port(); }

::brelt::Status Server::Serve() {
  Impl& s = *impl_;
  BRELT_ASSIGN_OR_RETURN(bool armed, s.acceptor.begin());
  if (!armed) return Ok();
  if (!s.pool.grow(false)) {
    s.acceptor.abandon();
    return Fail("http: не удалось запустить поток соединений");
  }
  return s.acceptor.wait();
}

::brelt::Status Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  s.acceptor.stopAccepting(false);
  if (s.conns.waitEmpty(ctx)) return Ok();
  return FailWrap("http: остановка не дождалась запросов", ctx.err());
}

::brelt::Status Server::Close() {
  Impl& s = *impl_;
  s.acceptor.stopAccepting(true);
  s.shared.stopAll.cancel();
  return Ok();
}

}  // namespace brelt::http
