#include "http/router.h"

#include <gtest/gtest.h>

namespace brelt::http {
namespace {

Router sample() {
  Router r;
  r.Handle("GET", "/a", [](const Request&, Response& res) { res.Text(200, "get a"); });
  r.Handle("POST", "/a", [](const Request&, Response& res) { res.Text(201, "post a"); });
  r.Handle("DELETE", "/b", [](const Request&, Response& res) { res.Text(204, ""); });
  return r;
}

Response serve(const Router& r, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  Response res;
  r.Serve(req, res);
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
  Router r = sample();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response res = serve(r, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Has("Allow"), c.allow != nullptr);
    if (c.allow) {
      EXPECT_EQ(res.headers.Get("Allow"), c.allow);
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Router, ExplicitHeadRouteWinsOverGet) {
  Router r = sample();
  r.Handle("HEAD", "/a", [](const Request&, Response& res) { res.Text(299, ""); });
  EXPECT_EQ(serve(r, "HEAD", "/a").status, 299);
  EXPECT_EQ(serve(r, "PUT", "/a").headers.Get("Allow"), "GET, POST, HEAD");
}

TEST(Router, SecondRegistrationReplacesFirst) {
  Router r = sample();
  r.Handle("GET", "/a", [](const Request&, Response& res) { res.Text(202, "again"); });
  EXPECT_EQ(serve(r, "GET", "/a").status, 202);
  EXPECT_EQ(r.Allowed("/a"), (std::vector<std::string>{"GET", "HEAD", "POST"}));
}

}  // namespace
}  // namespace brelt::http
