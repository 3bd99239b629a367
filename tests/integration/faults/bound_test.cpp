// `brelt serve` at its connection bound under a local process that holds
// many connections, each with half a request head sent, reconnecting each
// one as soon as the service cuts it: pings sent meanwhile on fresh
// connections are still answered. The service makes room from connections
// without a whole request, oldest first, never from a ping whose request has
// arrived.
//
// Host only (see kNoCrowd): the eviction order itself is checked in both
// builds by the HTTP server's unit tests, with a small bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "serve_harness.h"

namespace brelt::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kHeld = 1500;
constexpr int kPings = 100;
constexpr int kPingThreads = 4;
constexpr std::string_view kLimitWarning = "занято предельное число соединений";

#ifdef _WIN32
constexpr bool kWine = true;
#else
constexpr bool kWine = false;
#endif
constexpr std::string_view kNoCrowd =
    "под wine служба не набирает 1024 соединения из 1500 полуприсланных заголовков: приём идёт медленнее, чем "
    "заголовки обрываются пятисекундным тайм-аутом, и граница не заполняется; меньшее число её тем более не "
    "достигает, а граница службы снаружи не задаётся. Порядок вытеснения проверяют модульные тесты HTTP-сервера "
    "в обеих сборках";

// The soft limit on open descriptors raised to the hard one (the held
// connections and the service's own, which inherits it); the limit now.
long raiseDescriptorLimit() {
#ifdef _WIN32
  return -1;
#else
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(lim.rlim_cur);
#endif
}

// `count` connections to `addr`, each sending half a request head and then
// waiting; one the server closes is opened again at once. Runs on its own
// thread until destroyed.
class HalfHeads {
 public:
  HalfHeads(const std::string& addr, int count) {
    const size_t colon = addr.rfind(':');
    target_ = tcp::endpoint(asio::ip::make_address_v4(addr.substr(0, colon)),
                            static_cast<unsigned short>(std::atoi(addr.c_str() + colon + 1)));
    head_ = fmt::format("GET /api/v1/ping HTTP/1.1\r\nHost: {}\r\nX-Slow: ", addr);
    for (int i = 0; i < count; ++i) slots_.push_back(std::make_unique<Slot>(io_));
    for (auto& s : slots_) open(*s);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HalfHeads() {
    io_.stop();
    thread_.join();
  }

  // Until every connection has sent its half head once.
  void awaitAllSent() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return sentOnce_ >= static_cast<int>(slots_.size()); });
  }
  int cut() const { return cut_.load(); }

 private:
  struct Slot {
    explicit Slot(asio::io_context& io) : sock(io), retry(io) {}
    tcp::socket sock;
    asio::steady_timer retry;
    bool sent = false;
    char buf[512];
  };

  void open(Slot& s) {
    boost::system::error_code ec;
    s.sock.close(ec);
    s.sock.async_connect(target_, [this, &s](boost::system::error_code ec) {
      if (ec) {
        // Refused or out of descriptors for a moment: again shortly.
        s.retry.expires_after(20ms);
        s.retry.async_wait([this, &s](boost::system::error_code) { open(s); });
        return;
      }
      asio::async_write(s.sock, asio::buffer(head_), [this, &s](boost::system::error_code ec, size_t) {
        if (ec) {
          reopen(s);
          return;
        }
        if (!s.sent) {
          s.sent = true;
          std::lock_guard lk(mu_);
          ++sentOnce_;
          cv_.notify_all();
        }
        // Whatever comes back (a 400 for a head the server gave up on, or
        // the end of the stream) means the connection is done for.
        s.sock.async_read_some(asio::buffer(s.buf), [this, &s](boost::system::error_code, size_t) { reopen(s); });
      });
    });
  }
  void reopen(Slot& s) {
    cut_.fetch_add(1);
    open(s);
  }

  asio::io_context io_;
  tcp::endpoint target_;
  std::string head_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::thread thread_;
  std::atomic<int> cut_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int sentOnce_ = 0;
};

TEST(ConnectionBound, PingsAreAnsweredWhileHalfSentHeadsHoldEveryPlace) {
  if (kWine) GTEST_SKIP() << kNoCrowd;
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  int held = kHeld;
  const long limit = raiseDescriptorLimit();
  // The held connections, the pings, the service's own descriptors and a
  // margin: a host that allows fewer holds fewer, still past the bound.
  if (limit > 0 && limit < held + 600) held = static_cast<int>(limit) - 600;
  ASSERT_GT(held, 0) << "предел дескрипторов " << limit;

  ServeProcess srv;
  ASSERT_TRUE(srv.ready()) << srv.Stderr();

  HalfHeads flood(srv.Addr(), held);
  flood.awaitAllSent();
  ASSERT_NE(srv.StderrWith(kLimitWarning).find(kLimitWarning), std::string::npos) << "граница соединений не достигнута";

  const std::string ping = fmt::format(
      "GET /api/v1/ping HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n", srv.Addr(),
      srv.Token());
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> pingers;
    for (int t = 0; t < kPingThreads; ++t) {
      pingers.emplace_back([&] {
        for (int i = 0; i < kPings / kPingThreads; ++i) {
          auto r = RawExchange(srv.Addr(), ping);
          if (r && r->status == 200 && r->body == "{\"brelt\":\"ok\",\"version\":\"0.0.1\"}\n") {
            answered.fetch_add(1);
            continue;
          }
          std::lock_guard lk(mu);
          failures.push_back(r ? r->statusLine : "нет ответа");
        }
      });
    }
  }
  EXPECT_GE(answered.load(), kPings - 1) << "из " << kPings << "; первые отказы: "
                                         << (failures.empty() ? "" : failures.front());
  // The flood was really cut and came back while the pings went through.
  EXPECT_GT(flood.cut(), 0);
}

}  // namespace
}  // namespace brelt::testing
