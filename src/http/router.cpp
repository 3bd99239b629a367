#include "http/router.h"

#include <algorithm>

#include "base/strings.h"

namespace brelt::http {

void Router::Handle(std::string_view method, std::string_view path, Handler h) {
  auto& list = routes_[std::string(path)];
  for (auto& [m, existing] : list) {
    if (m == method) {
      existing = std::move(h);
      return;
    }
  }
  list.emplace_back(std::string(method), std::move(h));
}

std::vector<std::string> Router::Allowed(std::string_view path) const {
  std::vector<std::string> out;
  auto it = routes_.find(path);
  if (it == routes_.end()) return out;
  bool head = std::any_of(it->second.begin(), it->second.end(), [](const auto& r) { return r.first == "HEAD"; });
  for (const auto& [m, h] : it->second) {
    out.push_back(m);
    if (m == "GET" && !head) out.push_back("HEAD");
  }
  return out;
}

void Router::Serve(const Request& req, Response& res) const {
  auto it = routes_.find(req.path);
  if (it == routes_.end()) {
    res.Text(404, "404 page not found\n");
    return;
  }
  const Handler* get = nullptr;
  for (const auto& [m, h] : it->second) {
    if (m == req.method) {
      h(req, res);
      return;
    }
    if (m == "GET") get = &h;
  }
  if (req.method == "HEAD" && get != nullptr) {
    (*get)(req, res);
    return;
  }
  res.SetHeader("Allow", strings::Join(Allowed(req.path), ", "));
  res.Text(405, "405 method not allowed\n");
}

}  // namespace brelt::http
