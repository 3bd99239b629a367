/*
 * Exercises the HTTP client and the dialling beneath it against a real server on a local port. The
 * fixture starts that server on its own thread with a few small routes, and each test sends
 * requests through a Client and reads the reply or the error text. Whether a connection was reused
 * is judged from the peer address that one route echoes back. The later tests need no running
 * routes: they cover refused connections, expired deadlines and the splitting of addresses.
 */
#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "http/dial.h"
#include "http/server.h"
#include "route_table.h"

namespace brelt::http {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// A port on which nothing listens (freed right after the system chose it).
int closedPort() {
  auto srv = Server::Listen({}, [](const Request&, Response&) {});
  EXPECT_TRUE(srv.has_value());
  return (*srv)->Port();
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Handler routes = testing::Dispatch({
        {"GET", "/big", [](const Request&, Response& res) { res.Text(200, std::string(10000, 'x')); }},
        {"GET", "/small", [](const Request& req, Response& res) { res.Text(200, "small " + req.query); }},
        {"GET", "/remote", [](const Request& req, Response& res) { res.Text(200, req.remote); }},
        {"GET", "/hold",
         [this](const Request& req, Response& res) {
           // Tells the test that the handler is running. A promise can be set only once, so a test
           // may request this route a single time; a second set_value would throw.
           entered_.set_value();
           req.ctx.sleepFor(60s);
           res.Text(200, "late");
         }},
    });
    auto srv = Server::Listen({}, routes);
    ASSERT_TRUE(srv.has_value());
    srv_ = std::move(*srv);
    // Serve blocks until the server is closed, so it gets a thread of its own.
    serving_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }
  void TearDown() override {
    // Close has to come first: it lets Serve return, and waiting on the future before it would
    // hang.
    EXPECT_TRUE(srv_->Close().has_value());
    EXPECT_TRUE(serving_.get().has_value());
  }

  std::unique_ptr<Server> srv_;
  std::future<::brelt::Status> serving_;
  std::promise<void> entered_;
};

TEST_F(ClientTest, UrlAndHostFormsReachTheSameRoute) {
  Client c;
  ClientRequest byUrl;
  byUrl.url = "http://" + srv_->Addr() + "/small?a=1";
  auto r1 = c.Do(Context::Background(), byUrl);
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  EXPECT_EQ(r1->body, "small a=1");

  ClientRequest byHost;
  byHost.host = srv_->Addr();
  byHost.target = "/small?b=2";
  auto r2 = c.Do(Context::Background(), byHost);
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_EQ(r2->body, "small b=2");

  ClientRequest bad;
  // The address is the live server's, so the refusal is due to the scheme alone.
  bad.url = "https://" + srv_->Addr() + "/small";
  auto r3 = c.Do(Context::Background(), bad);
  ASSERT_FALSE(r3.has_value());
  EXPECT_THAT(r3.error().message(), StartsWith("http: адрес https://"));
}

TEST_F(ClientTest, KeepsItsConnectionUnlessTheRequestAsksToClose) {
  Client c;
  ClientRequest req;
  req.host = srv_->Addr();
  req.target = "/remote";
  auto first = c.Do(Context::Background(), req);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto kept = c.Do(Context::Background(), req);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  // The body is the client's address as the server saw it, port included, so equal bodies mean the
  // same socket.
  EXPECT_EQ(kept->body, first->body) << "the same connection";

  ClientRequest closing = req;
  // The closing request itself still travels over the kept connection, hence the body equal to the
  // first; only the request after it has to open a new one.
  closing.headers.Add("Connection", "close");
  auto last = c.Do(Context::Background(), closing);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(last->body, first->body);
  EXPECT_EQ(last->headers.Get("Connection"), "close");
  auto next = c.Do(Context::Background(), req);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_NE(next->body, first->body) << "a new connection";
}

TEST_F(ClientTest, CutsTheBodyAtTheLimitAndRecovers) {
  Client c;
  ClientRequest req;
  req.host = srv_->Addr();
  req.target = "/big";
  // The reply is 10000 bytes and 100 are kept, as a success rather than an error. The other 9900
  // must not be taken for the start of the next reply, which the second request on the same client
  // checks.
  req.maxBody = 100;
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, std::string(100, 'x'));
  req.target = "/small";
  auto next = c.Do(Context::Background(), req);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->body, "small ");
}

TEST_F(ClientTest, StoppedContextEndsTheWait) {
  CancelSource stop;
  auto waiting = std::async(std::launch::async, [&] {
    Client c;
    ClientRequest req;
    req.host = srv_->Addr();
    req.target = "/hold";
    return c.Do(stop.context(), req);
  });
  // Waits until the handler has been entered, so the cancellation meets a request in flight and
  // not one still to be sent.
  entered_.get_future().wait();
  stop.cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().message();
  EXPECT_THAT(r.error().message(), StartsWith("http: GET " + srv_->Addr() + ": "));
}

TEST(ClientErrors, RefusedConnectionNamesHost) {
  int port = closedPort();
  Client c(5s);
  ClientRequest req;
  req.method = "POST";
  req.host = "127.0.0.1:" + std::to_string(port);
  auto r = c.Do(Context::Background(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("http: POST 127.0.0.1:" + std::to_string(port) + ": подключение: "));
}

TEST(Dial, ConnectsRefusesAndHonoursDeadline) {
  auto srv = Server::Listen({}, [](const Request&, Response&) {});
  ASSERT_TRUE(srv.has_value());
  // Nobody calls Serve here. The system completes the TCP handshake for a listening socket by
  // itself, so dialling succeeds without an accept.
  auto conn = Dial(Context::Background(), "tcp", (*srv)->Addr());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddr(), (*srv)->Addr());
  (*conn)->Close();

  int port = closedPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto refused = Dial(Context::Background(), "tcp4", addr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), StartsWith("соединение tcp4 " + addr + ": "));

  // The deadline has passed before the call, and the listener is still up, so only the deadline
  // can make this fail.
  auto late = Dial(Context::Background().withTimeout(-1s), "tcp", (*srv)->Addr());
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is(ErrDeadlineExceeded));

  // An unsupported network name and an address without a port are both errors.
  EXPECT_FALSE(Dial(Context::Background(), "udp", addr).has_value());
  EXPECT_FALSE(Dial(Context::Background(), "tcp", "127.0.0.1").has_value());
}

TEST(SplitHostPort, Forms) {
  std::string h, p;
  ASSERT_TRUE(SplitHostPort("127.0.0.1:80", h, p));
  EXPECT_EQ(h, "127.0.0.1");
  EXPECT_EQ(p, "80");
  ASSERT_TRUE(SplitHostPort("[::1]:443", h, p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "443");
  // Without brackets the last colon could belong to the IPv6 address, so the form is refused
  // rather than split. A missing port and an empty one are refused too.
  EXPECT_FALSE(SplitHostPort("::1:443", h, p));
  EXPECT_FALSE(SplitHostPort("host", h, p));
  EXPECT_FALSE(SplitHostPort("host:", h, p));
}

}  // namespace
}  // namespace brelt::http
