// Method-and-path routing: exact matches only (no prefixes, no trailing-slash
// variants). A path no route names gets 404 with a short plain-text body; a
// known path asked with another method gets 405 with an Allow header naming
// the accepted methods. A GET route also answers HEAD (the server then sends
// the headers only).
//
// THREAD-SAFETY: fill the router before serving; Serve may then run from any
// number of threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace brelt::http {

class Router {
 public:
  // Registers `h` for exactly this method and path; a second registration of
  // the same pair replaces the first.
  void Handle(std::string_view method, std::string_view path, Handler h);

  void Serve(const Request& req, Response& res) const;

  // The methods a path accepts, in registration order, HEAD after GET; empty
  // for a path no route names.
  std::vector<std::string> Allowed(std::string_view path) const;

 private:
  std::map<std::string, std::vector<std::pair<std::string, Handler>>, std::less<>> routes_;
};

}  // namespace brelt::http
