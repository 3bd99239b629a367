// A web server on 127.0.0.1 standing in for the outside services the desktop
// seam asks (tests of both builds): an address echo, the subscription on the
// user's server, the captive probe's no-content page and a portal that
// redirects. Each path answers what the test set for it; "/ip" echoes the
// caller's address unless set otherwise, and unknown paths answer 404.
//
// THREAD-SAFETY: Set and Hits may be called while requests are served.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace brelt::http {
class Server;
}

namespace brelt::testing {

class StandInWeb {
 public:
  StandInWeb();
  ~StandInWeb();
  StandInWeb(const StandInWeb&) = delete;
  StandInWeb& operator=(const StandInWeb&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path) const;
  // What GET `path` answers from now on: the status, the body (as text/plain)
  // and, when not empty, a Location header.
  void Set(const std::string& path, int status, std::string body, std::string location = "");
  // How many requests `path` has had.
  int Hits(const std::string& path) const;

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;
  };

  mutable std::mutex mu_;
  std::map<std::string, Answer, std::less<>> answers_;
  std::map<std::string, int, std::less<>> hits_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

}  // namespace brelt::testing
