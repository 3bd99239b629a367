// A route table for the HTTP tests: rows of method, path and handler, served
// by the routing rules of router.h.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "http/response.h"
#include "http/router.h"

namespace brelt::http::testing {

struct TestRoute {
  std::string_view method;
  std::string_view path;
  Handler handler;
};

// The server's handler for a table: the row's handler, or the refusal.
inline Handler Dispatch(std::vector<TestRoute> rows) {
  return [rows = std::move(rows)](const Request& req, Response& res) {
    auto routed = Route(rows, req.method, req.path);
    if (routed.row) {
      routed.row->handler(req, res);
    } else {
      res = std::move(*routed.refusal);
    }
  };
}

}  // namespace brelt::http::testing
