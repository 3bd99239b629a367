/*
 * Resolves a host name without letting a slow resolver hold the caller past its context. The
 * blocking lookup runs on a detached thread and fills a Lookup shared with the caller, who waits
 * until it is done, a stop is requested or the deadline passes. The mutex guards the result, and
 * done is set together with it.
 */
#include "oslayer/net.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace brelt::oslayer::internal {
namespace {

#ifdef _WIN32
// Winsock counts its users; the one start here is never undone, as for any
// other part of the program that resolves names.
bool winsockReady() {
  // Initialised once even when several threads arrive together; a failed start is remembered, not
  // retried.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}
#endif

struct Lookup {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int rc = 0;
  std::vector<std::string> addrs;
};

void lookUp(const std::string& host, Lookup& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  std::vector<std::string> addrs;
  for (addrinfo* ai = list; rc == 0 && ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      continue;
    }
    if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.emplace_back(text);
  }
  if (list) freeaddrinfo(list);
  std::lock_guard lock(out.mu);
  out.rc = rc;
  out.addrs = std::move(addrs);
  out.done = true;
  out.cv.notify_all();
}

}  // namespace

Result<std::vector<std::string>> resolveHost(const Context& ctx, const std::string& host) {
#ifdef _WIN32
  if (!winsockReady()) return Failf("адреса {}: Winsock не запустился", host);
#endif
  // Thread and caller each own the Lookup, and the host is captured by value, so a lookup that
  // outlives this call still writes to live memory.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] { lookUp(host, *lookup); }).detach();
  std::unique_lock lock(lookup->mu);
  std::stop_token stop = ctx.stopToken();
  auto finished = [&] { return lookup->done; };
  if (auto deadline = ctx.deadline()) {
    lookup->cv.wait_until(lock, stop, *deadline, finished);
  } else {
    lookup->cv.wait(lock, stop, finished);
  }
  // Judged by done, not by why the wait ended: a result that lands just as the deadline passes is
  // still used.
  if (!lookup->done) return Fail(Error::wrap(fmt::format("адреса {}", host), ctx.err()));
  if (lookup->rc != 0) return Failf("адреса {}: имя не разрешилось (код {})", host, lookup->rc);
  return lookup->addrs;
}

}  // namespace brelt::oslayer::internal
