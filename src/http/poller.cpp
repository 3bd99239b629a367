#include "http/poller.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#else
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#ifndef _WIN32
#include <poll.h>
#endif
#endif

namespace brelt::http::detail {
namespace {

#ifdef __linux__

int timeoutMs(std::chrono::milliseconds t) {
  if (t.count() < 0) return -1;
  return static_cast<int>(std::min<long long>(t.count(), 1 << 30));
}

class EpollPoller final : public Poller {
 public:
  EpollPoller(int ep, int stop) : ep_(ep), stop_(stop) {}
  ~EpollPoller() override {
    ::close(stop_);
    ::close(ep_);
  }

  ::brelt::Status Add(Handle h, void* tag) override { return control(EPOLL_CTL_ADD, h, tag); }
  ::brelt::Status Arm(Handle h, void* tag) override { return control(EPOLL_CTL_MOD, h, tag); }
  void Remove(Handle h) override {
    epoll_event ev{};
    // A socket that is about to close leaves the set by itself anyway; the
    // explicit removal only keeps a duplicate of it from lingering there.
    (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, h, &ev);
  }

  void Report(Handle) override {}

  Woken Wait(std::chrono::milliseconds timeout, void*& tag) override {
    epoll_event ev{};
    int n;
    do {
      n = ::epoll_wait(ep_, &ev, 1, timeoutMs(timeout));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return Woken::kTimedOut;
    // The stop event is level-triggered: every waiter sees it, now and later.
    if (ev.data.ptr == &stop_) return Woken::kStopped;
    tag = ev.data.ptr;
    return Woken::kReady;
  }

  void Stop() override {
    uint64_t one = 1;
    // An eventfd counter cannot overflow from a few writes; nothing to do
    // if it could not be written, the set is then already being torn down.
    (void)!::write(stop_, &one, sizeof one);
  }

  ::brelt::Status registerStop() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &stop_;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, stop_, &ev) != 0) return Failf("http: epoll: {}", std::strerror(errno));
    return Ok();
  }

 private:
  ::brelt::Status control(int op, Handle h, void* tag) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = tag;
    if (::epoll_ctl(ep_, op, h, &ev) != 0) return Failf("http: epoll: {}", std::strerror(errno));
    return Ok();
  }

  int ep_;
  int stop_;
};

#else

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int pollAll(PollFd* fds, std::size_t n) { return ::WSAPoll(fds, static_cast<ULONG>(n), -1); }
#else
using PollFd = pollfd;
int pollAll(PollFd* fds, std::size_t n) { return ::poll(fds, static_cast<nfds_t>(n), -1); }
#endif

namespace asio = boost::asio;
using udp = asio::ip::udp;

// One thread polls the armed sockets and queues their reports; waiting
// threads take them from the queue. A datagram the poller sends itself ends
// a poll whose set of sockets has changed.
class ThreadPoller final : public Poller {
 public:
  ThreadPoller() = default;
  ~ThreadPoller() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  ::brelt::Status start() {
    boost::system::error_code ec;
    wake_.open(udp::v4(), ec);
    if (!ec) wake_.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (!ec) wakeAddr_ = wake_.local_endpoint(ec);
    if (!ec) wake_.non_blocking(true, ec);
    if (ec) return Failf("http: сигнальный сокет: {}", ec.message());
    thread_ = std::thread([this] { run(); });
    return Ok();
  }

  ::brelt::Status Add(Handle h, void* tag) override { return Arm(h, tag); }
  ::brelt::Status Arm(Handle h, void* tag) override {
    {
      std::lock_guard lk(mu_);
      if (reportDue_.erase(h) == 0) {
        armed_[h] = tag;
        interruptLocked();
        return Ok();
      }
      ready_.push_back(tag);
    }
    cv_.notify_one();
    return Ok();
  }
  void Remove(Handle h) override {
    std::lock_guard lk(mu_);
    reportDue_.erase(h);
    if (armed_.erase(h) > 0) interruptLocked();
  }
  void Report(Handle h) override {
    {
      std::lock_guard lk(mu_);
      auto it = armed_.find(h);
      if (it == armed_.end()) {
        reportDue_.insert(h);
        return;
      }
      ready_.push_back(it->second);
      armed_.erase(it);
      interruptLocked();
    }
    cv_.notify_one();
  }

  Woken Wait(std::chrono::milliseconds timeout, void*& tag) override {
    std::unique_lock lk(mu_);
    auto some = [this] { return stopped_ || !ready_.empty(); };
    if (timeout.count() < 0) {
      cv_.wait(lk, some);
    } else if (!cv_.wait_for(lk, timeout, some)) {
      return Woken::kTimedOut;
    }
    if (stopped_) return Woken::kStopped;
    tag = ready_.front();
    ready_.pop_front();
    return Woken::kReady;
  }

  void Stop() override {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      interruptLocked();
    }
    cv_.notify_all();
  }

 private:
  void interruptLocked() {
    if (!polling_ || interrupted_) return;
    interrupted_ = true;
    const char b = 0;
    boost::system::error_code ec;
    wake_.send_to(asio::buffer(&b, 1), wakeAddr_, 0, ec);
  }

  void run() {
    std::vector<PollFd> fds;
    std::vector<void*> tags;
    char drain[64];
    std::unique_lock lk(mu_);
    while (!stopped_) {
      fds.clear();
      tags.clear();
      fds.push_back(PollFd{});
      fds.back().fd = wake_.native_handle();
      fds.back().events = POLLIN;
      tags.push_back(nullptr);
      for (const auto& [h, tag] : armed_) {
        fds.push_back(PollFd{});
        fds.back().fd = h;
        fds.back().events = POLLIN;
        tags.push_back(tag);
      }
      polling_ = true;
      interrupted_ = false;
      lk.unlock();
      int n = pollAll(fds.data(), fds.size());
      lk.lock();
      polling_ = false;
      if (n < 0) {
        // A socket closed while it was polled; the next turn polls the set
        // as it is now.
        continue;
      }
      bool queued = false;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (i == 0) {
          boost::system::error_code ec;
          while (!ec) wake_.receive(asio::buffer(drain), 0, ec);
          continue;
        }
        auto it = armed_.find(fds[i].fd);
        if (it == armed_.end() || it->second != tags[i]) continue;  // removed or re-armed meanwhile
        armed_.erase(it);
        ready_.push_back(tags[i]);
        queued = true;
      }
      if (queued) cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Handle, void*> armed_;
  std::unordered_set<Handle> reportDue_;  // Report came before Arm
  std::deque<void*> ready_;
  bool stopped_ = false;
  bool polling_ = false;      // the thread is in its poll
  bool interrupted_ = false;  // a datagram is on its way to end that poll
  asio::io_context ioc_;
  udp::socket wake_{ioc_};
  udp::endpoint wakeAddr_;
  std::thread thread_;
};

#endif

}  // namespace

Result<std::unique_ptr<Poller>> Poller::New() {
#ifdef __linux__
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Failf("http: epoll: {}", std::strerror(errno));
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int err = errno;
    ::close(ep);
    return Failf("http: eventfd: {}", std::strerror(err));
  }
  auto p = std::make_unique<EpollPoller>(ep, stop);
  BRELT_TRY(p->registerStop());
  return std::unique_ptr<Poller>(std::move(p));
#else
  auto p = std::make_unique<ThreadPoller>();
  BRELT_TRY(p->start());
  return std::unique_ptr<Poller>(std::move(p));
#endif
}

}  // namespace brelt::http::detail
