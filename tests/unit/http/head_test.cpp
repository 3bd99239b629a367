// Reading a request's head: what a handler is given, and every refusal the
// server answers before a handler runs. ParseHead shares its reader with
// the server (head_parser.h), so these cases are the server's own.
#include "http/head.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "http/head_parser.h"

namespace brelt::http {
namespace {

TEST(ParseHead, RefusesWhatNoHandlerMayBeGiven) {
  const HeadLimits limits{.maxHeaderBytes = 256, .maxBodyBytes = 100};
  const std::string fill(300, 'x');
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"not a request line", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"blank in a field name", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28), 400},
      {"fragment in the target", "GET /api/v1/ping#x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"fragment in an absolute target", "GET http://127.0.0.1:5#@evil/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"HTTP/1.2 request line", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 400},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"two lengths in one field", "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", 400},
      {"two length fields that differ", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"length beside chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
      {"chunked beside length", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      // Beast frames these with no body, so their body would be read as the
      // next request on the connection.
      {"last coding not chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked then another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"chunked with a parameter", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked;x=1\r\n\r\n", 400},
      {"unknown coding beside a length", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", 400},
      {"empty coding", "POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", 400},
      {"chunked twice in one field", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"chunked in two fields", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"coding before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"coding before chunked, two fields", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       501},
      {"length above the cap", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
      {"long request line", "GET /" + fill + " HTTP/1.1\r\n\r\n", 431},
      {"long field", "GET / HTTP/1.1\r\nX-A: " + fill + "\r\n\r\n", 431},
      // Request line and fields each under the cap, together over it.
      {"line and fields together", "GET /" + fill.substr(0, 200) + " HTTP/1.1\r\nX-A: " + fill.substr(0, 200) + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Head h = ParseHead(c.head, limits);
    EXPECT_EQ(h.refusal, c.status);
  }
}

TEST(ParseHead, HandsOnMethodTargetHeadersAndFraming) {
  const std::string head =
      "POST /api/v1/exceptions?x=1&t=a%20b HTTP/1.1\r\nHost: 127.0.0.1:5\r\nauthorization: Bearer t\r\n"
      "Cookie: a=1\r\nCookie: b=2\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\n";
  Head h = ParseHead(head + "body");
  ASSERT_EQ(h.refusal, 0);
  ASSERT_TRUE(h.complete);
  EXPECT_EQ(h.request.method, "POST");
  EXPECT_EQ(h.request.path, "/api/v1/exceptions");
  EXPECT_EQ(h.request.query, "x=1&t=a%20b");
  EXPECT_EQ(h.request.QueryValue("t"), "a b");
  EXPECT_EQ(h.request.Header("Authorization"), "Bearer t");
  EXPECT_EQ(h.request.headers.Values("cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.contentLength, 4u);
  EXPECT_FALSE(h.chunked);
  EXPECT_EQ(h.version, 11u);
  EXPECT_TRUE(h.keepAlive);
  // The body stays where it is, for the handler to read or leave.
  EXPECT_EQ(h.size, head.size());

  struct Case {
    const char* name;
    std::string head;
    const char* path;
    unsigned version;
    bool keepAlive;
    bool chunked;
  } cases[] = {
      {"absolute form", "GET http://127.0.0.1:5/api/v1/ping?x HTTP/1.1\r\n\r\n", "/api/v1/ping", 11, true, false},
      {"absolute form, no path", "GET http://127.0.0.1:5 HTTP/1.1\r\n\r\n", "/", 11, true, false},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "/", 10, false, false},
      {"HTTP/1.0 asked to stay", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "/", 10, true, false},
      {"HTTP/1.1 asked to close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "/", 11, false, false},
      {"chunked, any case", "POST /c HTTP/1.1\r\nTransfer-Encoding:  CHUNKED \r\n\r\n", "/c", 11, true, true},
      {"chunked after an empty list item", "POST /c HTTP/1.1\r\nTransfer-Encoding: ,chunked\r\n\r\n", "/c", 11, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Head k = ParseHead(c.head);
    ASSERT_EQ(k.refusal, 0);
    ASSERT_TRUE(k.complete);
    EXPECT_EQ(k.request.path, c.path);
    EXPECT_EQ(k.version, c.version);
    EXPECT_EQ(k.keepAlive, c.keepAlive);
    EXPECT_EQ(k.chunked, c.chunked);
  }
}

TEST(ParseHead, AnIncompleteHeadIsNeitherHandedOnNorAnswered) {
  for (std::string head : {std::string(), std::string("GET / HTTP/1.1\r\nHost: x\r\n"), std::string("GET /")}) {
    SCOPED_TRACE(head);
    Head h = ParseHead(head);
    EXPECT_EQ(h.refusal, 0);
    EXPECT_FALSE(h.complete);
  }
}

// Beast's own limit counts the bytes of one call, and a call keeps the
// complete fields it parsed: a head fed a few fields at a time used to pass
// any cap. Whole or in pieces, it is now the same 431.
TEST(HeadFeed, CapHoldsForAHeadThatArrivesInPieces) {
  const HeadLimits limits{.maxHeaderBytes = 256, .maxBodyBytes = 100};
  // Each piece ends inside the next field's name, as a slow client's might.
  std::vector<std::string> pieces{"GET / HTTP/1.1\r\nX"};
  for (int i = 0; i < 20; ++i) pieces.push_back(fmt::format("-{}: vvvvvvvvvv\r\nX", i));
  pieces.push_back("-end: 1\r\n\r\n");
  std::string head;
  for (const auto& p : pieces) head += p;
  ASSERT_GT(head.size(), limits.maxHeaderBytes);
  EXPECT_EQ(ParseHead(head, limits).refusal, 431);

  detail::RequestParser parser;
  detail::PrepareParser(parser, limits);
  detail::HeadFeed feed(parser, limits);
  boost::system::error_code ec;
  std::string pending;
  for (const auto& p : pieces) {
    pending += p;
    pending.erase(0, feed.Put(pending, ec));
    if (ec != boost::beast::http::error::need_more) break;
  }
  EXPECT_EQ(detail::HeadRefusal(ec, parser), 431);
  EXPECT_FALSE(parser.is_header_done());

  // Under the cap, the same pieces make the same head as the whole bytes.
  const HeadLimits roomy{.maxHeaderBytes = 4096, .maxBodyBytes = 100};
  detail::RequestParser p2;
  detail::PrepareParser(p2, roomy);
  detail::HeadFeed feed2(p2, roomy);
  pending.clear();
  for (const auto& p : pieces) {
    pending += p;
    pending.erase(0, feed2.Put(pending, ec));
    if (ec != boost::beast::http::error::need_more) break;
  }
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(p2.is_header_done());
  EXPECT_EQ(detail::RequestFromHead(p2).headers.Entries(), ParseHead(head, roomy).request.headers.Entries());
  EXPECT_EQ(detail::RequestFromHead(p2).headers.Get("X-19"), "vvvvvvvvvv");
}

}  // namespace
}  // namespace brelt::http
