#include "http/acceptor.h"

#include <thread>

#include <fmt/format.h>

#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace brelt::http::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// onLimitReached is told at most this often.
constexpr auto kLimitNoteInterval = std::chrono::minutes(1);
// A listening socket that fails for want of resources is tried again after this.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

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

}  // namespace

::brelt::Status Acceptor::open(int port) {
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (ec) return Failf("открытие сокета: {}", ec.message());
#ifdef _WIN32
  // Windows lets SO_REUSEADDR take over a port in use; exclusive use refuses it.
  using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor_.set_option(exclusive(true), ec);
#else
  // Lets a restarted service take its port back from connections in TIME_WAIT.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted connections take this from the listening socket (Linux): replies
  // go out at once.
  acceptor_.set_option(tcp::no_delay(true), ec);
#endif
  acceptor_.bind(ep, ec);
  if (ec) return Failf("привязка: {}", ec.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("прослушивание: {}", ec.message());
  acceptor_.non_blocking(true, ec);
  if (ec) return Failf("прослушивание: {}", ec.message());
  port_ = acceptor_.local_endpoint(ec).port();
  addr_ = fmt::format("127.0.0.1:{}", port_);
  return Ok();
}

Result<bool> Acceptor::begin() {
  std::lock_guard lk(mu_);
  if (serving_) return Fail("http: сервер уже обслуживает");
  serving_ = true;
  if (acceptDone_) return false;
  if (!srv_.poller->Add(acceptor_.native_handle(), &tag_).has_value()) {
    return Fail("http: приём соединений: сокет не поставлен на ожидание");
  }
  listenerArmed_ = true;
  return true;
}

void Acceptor::abandon() {
  std::lock_guard lk(mu_);
  closeListenerLocked();
}

::brelt::Status Acceptor::wait() {
  std::unique_lock lk(mu_);
  served_.wait(lk, [this] { return acceptDone_; });
  if (acceptErr_) return Fail(*acceptErr_);
  return Ok();
}

// Takes every connection waiting, up to the bound, then hands the socket back
// to the poller.
void Acceptor::onReport() {
  {
    std::lock_guard lk(mu_);
    listenerArmed_ = false;
    listenerBusy_ = true;
    if (!mayAcceptLocked(false)) return;
  }
  for (;;) {
    tcp::socket sock(ioc_);
    tcp::endpoint peer;
    error_code ec;
#ifdef __linux__
    // Non-blocking and closed on exec from the start: no further calls, and
    // no child process keeps a client's connection open.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      ec = error_code(errno, asio::error::get_system_category());
    } else {
      sock.assign(tcp::v4(), fd, ec);
      peer = tcp::endpoint(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
    }
#else
    acceptor_.accept(sock, peer, ec);
    if (!ec) sock.non_blocking(true, ec);
    // Windows: accepted sockets do not take the listening socket's options.
    if (!ec) sock.set_option(tcp::no_delay(true), ec);
#endif
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::lock_guard lk(mu_);
      listenerBusy_ = false;
      if (shuttingDown_) {
        closeListenerLocked();
      } else {
        armListenerLocked();
      }
      return;
    }
    if (ec && transientAcceptError(ec)) {
      std::this_thread::sleep_for(kAcceptRetry);
      std::lock_guard lk(mu_);
      if (!mayAcceptLocked(true)) return;
      continue;
    }
    if (ec) {
      std::lock_guard lk(mu_);
      listenerBusy_ = false;
      closeListenerLocked();
      finishAcceptLocked(Error(fmt::format("http: приём соединения: {}", ec.message())));
      return;
    }
    if (!startConnection(std::move(sock), peer)) return;
  }
}

// Under mu_, for the accepting thread: whether to accept another connection.
// If not, the listening socket is closed (shutdown), handed back to the
// poller (`took` some: whoever still waits knocks at once), or a knock is
// answered by a connection giving way (or by the next one to go idle).
bool Acceptor::mayAcceptLocked(bool took) {
  if (shuttingDown_) {
    listenerBusy_ = false;
    closeListenerLocked();
    return false;
  }
  if (conns_.size() < srv_.opts.maxConnections) return true;
  listenerBusy_ = false;
  if (took) {
    armListenerLocked();
  } else if (!conns_.makeRoom()) {
    knockPending_.store(true);
  }
  return false;
}

// A new connection joins Connections and then the poller. False when no
// further one is to be accepted now (mayAcceptLocked).
bool Acceptor::startConnection(tcp::socket sock, const tcp::endpoint& peer) {
  auto conn = std::make_shared<Connection>(srv_, owner_, std::move(sock), endpointText(peer));
  bool tell = false;
  bool more = false;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (!mayAcceptLocked(true)) return false;  // Shutdown began meanwhile
    wake = srv_.fresh.fetch_add(1) == 0;
    const std::size_t now = conns_.add(conn);
    if (now == srv_.opts.maxConnections && srv_.opts.onLimitReached) {
      auto t = Clock::now();
      if (!limitNoted_ || t - lastLimitNote_ >= kLimitNoteInterval) {
        limitNoted_ = true;
        lastLimitNote_ = t;
        tell = true;
      }
    }
    more = mayAcceptLocked(true);
  }
  // A sleeping watcher wakes for the first request's deadline.
  if (wake) owner_.WakeWatcher();
  // Told outside the lock: the listener may log, and logging may wait.
  if (tell) srv_.opts.onLimitReached(srv_.opts.maxConnections);
  // Shutdown may have claimed it meanwhile: its socket is then shut down,
  // and the poller reports it at once.
  if (!srv_.poller->Add(conn->handle(), conn.get()).has_value()) {
    conn->drop();
    conns_.remove(conn->id());
    placeFreed();
  }
  return more;
}

void Acceptor::placeFreed() {
  std::lock_guard lk(mu_);
  // A place is free: the listening socket is watched again.
  if (!listenerArmed_) armListenerLocked();
}

void Acceptor::makeRoomForKnock() {
  std::lock_guard lk(mu_);
  if (knockPending_.load() && conns_.makeRoom()) knockPending_.store(false);
}

// Under mu_: the poller watches the listening socket again, unless it does
// already or a thread is accepting.
void Acceptor::armListenerLocked() {
  if (listenerArmed_ || listenerBusy_ || shuttingDown_ || !acceptor_.is_open()) return;
  if (srv_.poller->Arm(acceptor_.native_handle(), &tag_).has_value()) {
    listenerArmed_ = true;
    // A client still waiting is reported anew; no idle connection need
    // close for it unless it knocks again at the bound.
    knockPending_.store(false);
    return;
  }
  closeListenerLocked();
  finishAcceptLocked(Error("http: приём соединений: сокет не поставлен на ожидание"));
}

void Acceptor::closeListenerLocked() {
  if (!acceptor_.is_open()) return;
  srv_.poller->Remove(acceptor_.native_handle());
  error_code ec;
  acceptor_.close(ec);
  listenerArmed_ = false;
}

void Acceptor::finishAcceptLocked(std::optional<Error> err) {
  if (err && !acceptDone_) acceptErr_ = std::move(err);
  acceptDone_ = true;
  served_.notify_all();
}

// No new connection is accepted (a thread accepting now closes the listening
// socket itself), and Serve returns.
void Acceptor::stopAccepting(bool dropAll) {
  {
    std::lock_guard lk(mu_);
    shuttingDown_ = true;
    srv_.stopFlag.store(true);
    acceptDone_ = true;
    if (!listenerBusy_) closeListenerLocked();
    conns_.closeIdle();
    if (dropAll) conns_.shutdownAll();
  }
  served_.notify_all();
}

void Acceptor::close() {
  std::lock_guard lk(mu_);
  closeListenerLocked();
}

}  // namespace brelt::http::detail
