// Method-and-path routing, the rules every route table of this program
// follows: exact matches only (no prefixes, no trailing-slash variants, the
// method as sent, case included). A path no row names gets 404 with a short
// plain-text body; a path some row names, asked with another method, gets
// 405 with an Allow header naming that path's methods in table order (HEAD
// right after GET). A GET row also answers HEAD, unless the path has a HEAD
// row of its own (the server then sends the headers only).
//
// A route table is any range of rows with `method` and `path` members that
// compare with a string_view; what else a row carries (a guard, a handler)
// is the table's own business, so a caller that routes only some of its
// rows passes a filtered view of them.
//
// THREAD-SAFETY: pure functions of their arguments.
#pragma once

#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "http/response.h"

namespace brelt::http {

// What a table makes of a request: the row that answers it, or else the
// reply that refuses it (404, or 405 with Allow).
template <class Row>
struct Routed {
  Row* row = nullptr;
  std::optional<Response> refusal;
};

// The 404 (`allow` empty) or 405 reply for a request no row answers.
Response Unrouted(const std::vector<std::string>& allow);

// The row of exactly this method and path; null when none.
template <std::ranges::forward_range Rows>
auto FindRoute(Rows&& rows, std::string_view method, std::string_view path) {
  using Row = std::remove_reference_t<std::ranges::range_reference_t<Rows>>;
  for (auto& r : rows) {
    if (r.path == path && r.method == method) return &r;
  }
  return static_cast<Row*>(nullptr);
}

// The row that answers this method and path under the rules above.
template <std::ranges::forward_range Rows>
auto Route(Rows&& rows, std::string_view method, std::string_view path) {
  using Row = std::remove_reference_t<std::ranges::range_reference_t<Rows>>;
  Routed<Row> out;
  if ((out.row = FindRoute(rows, method, path)) != nullptr) return out;
  if (method == "HEAD" && (out.row = FindRoute(rows, "GET", path)) != nullptr) return out;
  std::vector<std::string> allow;
  bool headRow = false;
  for (auto& r : rows) {
    if (r.path == path) headRow = headRow || r.method == "HEAD";
  }
  for (auto& r : rows) {
    if (r.path != path) continue;
    allow.emplace_back(r.method);
    if (r.method == "GET" && !headRow) allow.emplace_back("HEAD");
  }
  out.refusal = Unrouted(allow);
  return out;
}

}  // namespace brelt::http
