/*
 * Checks how a table of rows turns a method and path into a handler or a refusal. Most checks go
 * through `serve`, which runs one request in memory through Dispatch and returns the response; the
 * filtered case calls Route and FindRoute itself to see which row was chosen. An unknown path
 * gives 404, while a known path with another method gives 405 and an Allow header built from the
 * rows of that path.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <ranges>

#include "route_table.h"

namespace brelt::http {
namespace {

using testing::Dispatch;
using testing::TestRoute;

std::vector<TestRoute> sample() {
  return {
      {"GET", "/a", [](const Request&, Response& res) { res.Text(200, "get a"); }},
      {"POST", "/a", [](const Request&, Response& res) { res.Text(201, "post a"); }},
      {"DELETE", "/b", [](const Request&, Response& res) { res.Text(204, ""); }},
  };
}

Response serve(std::vector<TestRoute> rows, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  Response res;
  Dispatch(std::move(rows))(req, res);
  return res;
}

struct Case {
  const char* method;
  const char* path;
  int status;
  const char* body;
  const char* allow;  // nullptr: no Allow header
};

TEST(Router, MatchesMethodAndExactPath) {
  // HEAD is allowed wherever a GET row exists, so `/a` lists it right after GET, while `/b`, with
  // DELETE alone, does not. Methods and paths are compared with their case: "get" is a 405 and
  // "/A" a 404.
  const Case cases[] = {
      {"GET", "/a", 200, "get a", nullptr},
      {"POST", "/a", 201, "post a", nullptr},
      {"HEAD", "/a", 200, "get a", nullptr},  // the server drops the body
      {"PUT", "/a", 405, "405 method not allowed\n", "GET, HEAD, POST"},
      {"get", "/a", 405, "405 method not allowed\n", "GET, HEAD, POST"},
      {"HEAD", "/b", 405, "405 method not allowed\n", "DELETE"},
      {"GET", "/a/", 404, "404 page not found\n", nullptr},
      {"GET", "/A", 404, "404 page not found\n", nullptr},
      {"GET", "/", 404, "404 page not found\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response res = serve(sample(), c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Get returns an empty string for a missing header, so presence is checked on its own.
    EXPECT_EQ(res.headers.Has("Allow"), c.allow != nullptr);
    if (c.allow) {
      EXPECT_EQ(res.headers.Get("Allow"), c.allow);
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Router, ExplicitHeadRowWinsOverGet) {
  std::vector<TestRoute> rows = sample();
  rows.push_back({"HEAD", "/a", [](const Request&, Response& res) { res.Text(299, ""); }});
  EXPECT_EQ(serve(rows, "HEAD", "/a").status, 299);
  // With a row of its own HEAD is listed once, in that row's place after POST, and no longer added
  // behind GET.
  EXPECT_EQ(serve(rows, "PUT", "/a").headers.Get("Allow"), "GET, POST, HEAD");
}

// A caller that routes only some of its rows (the service routes its token
// rows behind the token) hands a filtered view: the other rows' paths are
// unknown there, and their methods are not allowed.
TEST(Router, FilteredRowsAreTheWholeTable) {
  std::vector<TestRoute> rows = sample();
  rows.push_back({"PUT", "/a", [](const Request&, Response& res) { res.Text(200, "put a"); }});
  // The view reads `rows` in place, so the vector must outlive it and must not grow while a routed
  // row pointer is in use.
  auto notPut = rows | std::views::filter([](const TestRoute& r) { return r.method != "PUT"; });
  auto put = Route(notPut, "PUT", "/a");
  EXPECT_EQ(put.row, nullptr);
  ASSERT_TRUE(put.refusal.has_value());
  EXPECT_EQ(put.refusal->status, 405);
  EXPECT_EQ(put.refusal->headers.Get("Allow"), "GET, HEAD, POST");
  auto post = Route(notPut, "POST", "/a");
  ASSERT_NE(post.row, nullptr);
  // The result points at the row inside the vector, not at a copy; index 1 is the POST row of
  // `sample`.
  EXPECT_EQ(post.row, &rows[1]);
  EXPECT_FALSE(post.refusal.has_value());
  EXPECT_EQ(FindRoute(notPut, "HEAD", "/a"), nullptr) << "FindRoute takes the method as it is";
}

}  // namespace
}  // namespace brelt::http
