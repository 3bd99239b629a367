/*
 * Runs a real server on the loopback interface and checks it from the client's side: with Client
 * for ordinary requests, and with RawSocket where the exact bytes or the end of the connection
 * matter. Start sets up the routes and runs Serve on its own thread. Handlers report back through
 * gates, a counter and promises in the fixture, so a test can wait until a request is really
 * running before it acts. The tests cover framing, time limits, shutdown, the bound on connections
 * and the use of threads.
 */
#include "http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "http/client.h"
#include "raw_socket.h"
#include "route_table.h"

namespace brelt::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RawSocket;

// A one-shot signal between the test and a handler.
class Gate {
 public:
  // May be called repeatedly: setting a promise twice throws, and TearDown opens gates that a test
  // may have opened already. Once open, a gate stays open and Wait returns at once.
  void Open() {
    std::call_once(once_, [this] { p_.set_value(); });
  }
  void Wait() { f_.wait(); }

 private:
  std::promise<void> p_;
  // Shared, because many handlers can wait on one gate. `p_` must be declared above it, as this
  // initializer takes the future from it.
  std::shared_future<void> f_ = p_.get_future().share();
  std::once_flag once_;
};

class ServerTest : public ::testing::Test {
 protected:
  // Called by each test instead of SetUp, so that the test can choose the options first. The
  // handlers capture the fixture and use its gates and promises.
  void Start(ServerOptions opts = {}) {
    Handler routes = testing::Dispatch({
        {"GET", "/echo",
         [](const Request& req, Response& res) {
           res.Text(200, req.method + " " + req.path + " q=" + req.QueryValue("q") + " x=" + req.Header("x-test") +
                             " body=" + std::string(req.ReadBody(1 << 20).value_or("")));
           res.SetHeader("X-Remote", req.remote);
         }},
        {"POST", "/echo",
         [](const Request& req, Response& res) {
           // The route answers its own limit, as the service's routes do.
           Result<std::string_view> body = req.ReadBody(16);
           if (!body.has_value()) {
             res.Text(body.error().is(ErrBodyTooLarge) ? 413 : 400, "413 request entity too large\n");
             return;
           }
           res.Text(200, "body=" + std::string(*body));
         }},
        {"GET", "/data", [](const Request&, Response& res) { res.Write(200, "text/csv", "12345"); }},
        {"GET", "/big", [](const Request&, Response& res) { res.Text(200, std::string(10000, 'x')); }},
        {"GET", "/ctx",
         [](const Request& req, Response& res) { res.Text(200, req.ctx.stopRequested() ? "stopped" : "live"); }},
        {"GET", "/cookies",
         [](const Request&, Response& res) {
           res.AddHeader("Set-Cookie", "a=1; Path=/");
           res.AddHeader("Set-Cookie", "b=2; HttpOnly");
           // Written out as it stands, this value would end its line and add an X-Evil header to
           // the reply.
           res.SetHeader("X-Note", "one\r\nX-Evil: 1");
           res.Text(200, "ok");
         }},
        {"GET", "/slow",
         [this](const Request&, Response& res) {
           entered.Open();
           release.Wait();
           res.Text(200, "slow done");
         }},
        // Holds its thread until the test releases it, and counts who came.
        {"GET", "/hold",
         [this](const Request&, Response& res) {
           held.fetch_add(1);
           release.Wait();
           res.Text(200, "held");
         }},
        {"GET", "/hold-b",
         [this](const Request&, Response& res) {
           heldB.Open();
           releaseB.Wait();
           res.Text(200, "held b");
         }},
        {"GET", "/wait-ctx",
         [this](const Request& req, Response& res) {
           entered.Open();
           // The 60 s are an upper bound. If the context stops during the sleep, the promise
           // carries true; if the sleep simply runs out, it carries false.
           req.ctx.sleepFor(60s);
           // A promise takes one value, so a test can send just one request to this route.
           ctxStopped.set_value(req.ctx.stopRequested());
           res.Text(200, "late");
         }},
        // Refuses from the headers alone, as a guarded route does.
        {"POST", "/guarded", [](const Request&, Response& res) { res.Text(401, "no"); }},
        // Reports how its body read ended.
        {"POST", "/body-outcome",
         [this](const Request& req, Response& res) {
           // The 1 MiB limit is far above what the test sends, so a failure here comes from the
           // reading and not from the size.
           Result<std::string_view> body = req.ReadBody(1 << 20);
           bodyOutcome.set_value(body.has_value() ? "ok" : body.error().message());
           res.Text(200, "done");
         }},
    });
    auto srv = Server::Listen(opts, routes);
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    srv_ = std::move(*srv);
    // Serve blocks until the server is shut down or closed, so it needs its own thread; the future
    // keeps its final status for TearDown.
    serving_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }

  void TearDown() override {
    // A handler may still be blocked here, for instance after a failed assertion. The gates must
    // open before Close, or the server could be left with requests that cannot finish.
    release.Open();
    releaseB.Open();
    if (srv_) {
      EXPECT_TRUE(srv_->Close().has_value());
      // get() empties the future, so a test that has already taken the status must put another
      // future in its place.
      EXPECT_TRUE(serving_.get().has_value());
      srv_.reset();
    }
  }

  ClientRequest Get(std::string target) {
    ClientRequest req;
    req.host = srv_->Addr();
    req.target = std::move(target);
    return req;
  }

  // Declared first and therefore destroyed last, after the gates its handlers use. TearDown resets
  // it explicitly while those still exist.
  std::unique_ptr<Server> srv_;
  std::future<::brelt::Status> serving_;
  Gate entered;
  Gate release;
  std::atomic<int> held{0};
  Gate heldB;
  Gate releaseB;
  std::promise<bool> ctxStopped;
  std::promise<std::string> bodyOutcome;
};

TEST_F(ServerTest, ServesRequestsOnOneKeptConnection) {
  Start();
  Client c;
  ClientRequest req = Get("/echo?q=a%20b");
  req.headers.Add("X-Test", "first");
  // The same name in another case: the handler must see the first value, "first".
  req.headers.Add("x-test", "second");
  auto r1 = c.Do(Context::Background(), req);
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "GET /echo q=a b x=first body=");
  EXPECT_EQ(r1->headers.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_THAT(r1->headers.Get("X-Remote"), StartsWith("127.0.0.1:"));

  auto r2 = c.Do(Context::Background(), Get("/echo"));
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  // X-Remote includes the client's port, so equal values show that both requests came over one TCP
  // connection.
  EXPECT_EQ(r2->headers.Get("X-Remote"), r1->headers.Get("X-Remote"));

  ClientRequest post;
  post.method = "POST";
  // Gives the destination as a whole URL, where Get fills in host and target separately.
  post.url = "http://" + srv_->Addr() + "/echo";
  post.body = "payload";
  auto r3 = c.Do(Context::Background(), post);
  ASSERT_TRUE(r3.has_value()) << r3.error().message();
  EXPECT_EQ(r3->body, "body=payload");
}

TEST_F(ServerTest, HeadSendsHeadersOfTheGetReplyWithoutBody) {
  Start();
  RawSocket s(srv_->Port());
  s.Send("HEAD /data HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply = s.ReadToClose();
  EXPECT_TRUE(s.closed);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The length is that of the GET body "12345", which HEAD announces but does not send; the reply
  // has to end at the blank line.
  EXPECT_THAT(reply, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(reply, HasSubstr("Content-Type: text/csv\r\n"));
  EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
}

TEST_F(ServerTest, RepeatedHeadersSurviveAndLineBreaksCannotAddHeaders) {
  Start();
  Client c;
  auto r = c.Do(Context::Background(), Get("/cookies"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->headers.Values("Set-Cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2; HttpOnly"}));
  EXPECT_FALSE(r->headers.Has("X-Evil"));
  EXPECT_THAT(r->headers.Get("X-Note"), StartsWith("one"));
}

TEST_F(ServerTest, RefusesOversizedAndBrokenRequests) {
  ServerOptions opts;
  opts.maxBodyBytes = 16;
  // A head refused after it was read whole lingers for its body.
  opts.lingerTimeout = std::chrono::milliseconds(200);
  Start(opts);
  // The first two bodies are one byte over the limit of 16: 17 is declared outright, and the chunk
  // size 11 is hexadecimal, 1 * 16 + 1 = 17. The huge header value is 70 << 10 = 71680 bytes.
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" +
                      std::string(17, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
      {"huge header", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 << 10, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      // Framed with no body by the parser, the request behind would be served.
      {"coding not chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
                             "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 "},
      {"coding before chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 "},
      {"fragment", "GET /echo#x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(srv_->Port());
    s.Send(c.request);
    std::string reply = s.ReadToClose();
    EXPECT_THAT(reply, StartsWith(c.statusLine));
    EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
    // Searching from position 1 skips the reply's own status line. A second one would mean that
    // bytes behind the refused request were served as another request.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
    EXPECT_TRUE(s.closed);
  }
  Client ok;
  ClientRequest post = Get("/echo");
  post.method = "POST";
  // Exactly the limit, which is still accepted, and proof that the server keeps working after the
  // refusals.
  post.body = std::string(16, 'b');
  auto r = ok.Do(Context::Background(), post);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "body=" + std::string(16, 'b'));
}

TEST_F(ServerTest, AnswersExpectContinueBeforeReadingTheBody) {
  Start();
  RawSocket s(srv_->Port());
  s.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  // The body is held back until this interim reply has arrived. A server that waited for the body
  // first would leave both sides waiting for each other.
  EXPECT_EQ(s.ReadAtLeast(cont.size()), cont);
  s.Send("abc");
  std::string reply = s.ReadToClose();
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(reply.ends_with("body=abc")) << reply;
}

// A route that does not read the body answers at once, whatever the client
// still has to send; the connection then ends, as the rest of the body
// cannot be told from a next request.
TEST_F(ServerTest, UnreadBodyIsNeverWaitedForAndEndsTheConnection) {
  Start();
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"declared 1 MiB, none sent", "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"},
      {"chunked, one chunk sent", "POST /guarded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"},
      {"waits for 100-continue",
       "POST /guarded HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n"},
      {"route limit below the declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(srv_->Port());
    // Nothing more is sent after this. A server waiting for the rest of the body would keep
    // ReadToClose from seeing a prompt close, and `closed` stays false if its limit runs out.
    s.Send(c.head);
    std::string reply = s.ReadToClose();
    EXPECT_TRUE(s.closed);
    // The interim reply would invite a body that the route is not going to read.
    EXPECT_THAT(reply, ::testing::Not(HasSubstr("100 Continue")));
    // The `/guarded` cases get 401 from the route; the `/echo` case declares 17 bytes against the
    // route's own limit of 16 and gets 413.
    EXPECT_THAT(reply, ::testing::AnyOf(StartsWith("HTTP/1.1 401 "), StartsWith("HTTP/1.1 413 ")));
    EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
  }
}

// The whole unread body arriving at once still lets the client read its
// reply: the server discards what comes after the reply instead of
// resetting the connection.
TEST_F(ServerTest, ReplyToAnUnreadBodySurvivesTheBodyArriving) {
  Start();
  RawSocket s(srv_->Port());
  // Sent from a second thread because a write of 1 MiB can block once the socket buffers are full,
  // and the reply has to be read meanwhile.
  auto sending = std::async(std::launch::async, [&s] {
    try {
      s.Send("POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b'));
    } catch (...) {
      // The server may end the connection before the last bytes; the reply is what counts.
    }
  });
  std::string reply = s.ReadAtLeast(40);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 401 "));
  sending.get();
}

TEST_F(ServerTest, BodyReadIsBoundedInTime) {
  ServerOptions opts;
  opts.readBodyTimeout = 150ms;
  Start(opts);
  RawSocket s(srv_->Port());
  // Ten bytes are declared and three sent, so the handler's read waits for seven that never come
  // until the 150 ms limit ends it.
  s.Send("POST /body-outcome HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  // Blocks until the handler has reported. Only the prefix is compared, as the cause follows it.
  EXPECT_THAT(bodyOutcome.get_future().get(), StartsWith("http: тело запроса не прочитано: "));
  s.ReadToClose();
  EXPECT_TRUE(s.closed);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderWithLiveContexts) {
  Start();
  RawSocket s(srv_->Port());
  // All three requests go out in one write. Those waiting behind the one being answered must
  // neither overtake it nor stop its context.
  s.Send("GET /ctx HTTP/1.1\r\nHost: x\r\n\r\nGET /data HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /ctx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply = s.ReadToClose();
  size_t first = reply.find("live");
  size_t data = reply.find("12345");
  // Searching from the end finds the third reply. Were it missing, this would be the first "live"
  // again and the order check against `data` would fail.
  size_t last = reply.rfind("live");
  ASSERT_NE(first, std::string::npos) << reply;
  EXPECT_LT(first, data);
  EXPECT_LT(data, last);
  EXPECT_EQ(reply.find("stopped"), std::string::npos);
}

TEST_F(ServerTest, HeaderMustArriveInTimeButIdleKeepAliveIsNotTimed) {
  ServerOptions opts;
  opts.readHeaderTimeout = 150ms;
  Start(opts);
  {
    RawSocket silent(srv_->Port());
    // The limit counts even when not one byte has been sent, and the connection ends without any
    // error reply.
    EXPECT_EQ(silent.ReadToClose(), "");
    EXPECT_TRUE(silent.closed);
  }
  {
    RawSocket partial(srv_->Port());
    // The blank line that ends the head is left out, so the head stays incomplete.
    partial.Send("GET /data HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(partial.ReadToClose(), "");
    EXPECT_TRUE(partial.closed);
  }
  Client c;
  auto r1 = c.Do(Context::Background(), Get("/echo"));
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  // More than three times the header limit: if that limit also ran between requests, the kept
  // connection would be gone and the second request would show another port in X-Remote.
  std::this_thread::sleep_for(500ms);
  auto r2 = c.Do(Context::Background(), Get("/echo"));
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_EQ(r2->headers.Get("X-Remote"), r1->headers.Get("X-Remote"));
}

TEST_F(ServerTest, ClientGoingAwayStopsTheRequestContext) {
  Start();
  // The client gives up after 300 ms while the handler would sleep for 60 s, so the handler has to
  // learn of the client's leaving through its context.
  Client c(300ms);
  auto r = c.Do(Context::Background(), Get("/wait-ctx"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(ctxStopped.get_future().get());
}

TEST_F(ServerTest, ShutdownLetsRunningRequestFinishAndRefusesNewOnes) {
  Start();
  auto slow = std::async(std::launch::async, [this] {
    Client c;
    return c.Do(Context::Background(), Get("/slow"));
  });
  entered.Wait();
  auto shutdown = std::async(std::launch::async, [this] { return srv_->Shutdown(Context::Background()); });
  EXPECT_TRUE(serving_.get().has_value());  // Serve returns once shutdown begins
  // The status was taken above, so a ready-made success goes in for TearDown's own get().
  serving_ = std::async(std::launch::deferred, [] { return ::brelt::Status(); });

  Client late(5s);
  auto refused = late.Do(Context::Background(), Get("/echo"));
  EXPECT_FALSE(refused.has_value());
  // A look without waiting: Shutdown must still be held up by the request blocked on `release`.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);

  release.Open();
  auto r = slow.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "slow done");
  // The client did not ask for this; the server announces that the connection ends because it is
  // shutting down.
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(shutdown.get().has_value());
}

TEST_F(ServerTest, ShutdownClosesIdleKeepAliveConnections) {
  Start();
  Client c;
  ASSERT_TRUE(c.Do(Context::Background(), Get("/echo")).has_value());
  // The client still holds its idle connection. Shutdown must close it instead of waiting for it;
  // the 20 s merely keep a failure from hanging the test.
  auto st = srv_->Shutdown(Context::Background().withTimeout(20s));
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

TEST_F(ServerTest, ShutdownGivesUpWhenItsContextEnds) {
  Start();
  auto slow = std::async(std::launch::async, [this] {
    Client c;
    return c.Do(Context::Background(), Get("/slow"));
  });
  entered.Wait();
  // `release` is still shut, so the request cannot finish and the 100 ms run out. Giving up must
  // not cut that request off: it gets its whole reply below.
  auto st = srv_->Shutdown(Context::Background().withTimeout(100ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrDeadlineExceeded)) << st.error().message();
  release.Open();
  auto r = slow.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "slow done");
}

TEST_F(ServerTest, CloseStopsRunningRequests) {
  Start();
  auto waiting = std::async(std::launch::async, [this] {
    Client c;
    return c.Do(Context::Background(), Get("/wait-ctx"));
  });
  entered.Wait();
  // Unlike Shutdown, Close stops the contexts of running requests, and their clients get no reply.
  // TearDown calls it again, so a second Close has to succeed as well.
  EXPECT_TRUE(srv_->Close().has_value());
  EXPECT_TRUE(ctxStopped.get_future().get());
  EXPECT_FALSE(waiting.get().has_value());
}

TEST_F(ServerTest, AtTheConnectionBoundAnIdleConnectionMakesRoomForANewClient) {
  ServerOptions opts;
  opts.maxConnections = 2;
  Start(opts);
  Client a, b, c;
  ASSERT_TRUE(a.Do(Context::Background(), Get("/echo")).has_value());
  ASSERT_TRUE(b.Do(Context::Background(), Get("/echo")).has_value());
  // Both places are held by idle keep-alive connections.
  auto r = c.Do(Context::Background(), Get("/echo"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ReachingTheConnectionBoundIsToldOnceNotForEveryNewClient) {
  std::mutex mu;
  std::vector<std::size_t> told;
  ServerOptions opts;
  opts.maxConnections = 2;
  opts.onLimitReached = [&](std::size_t limit) {
    std::lock_guard lk(mu);
    told.push_back(limit);
  };
  Start(opts);
  Client a;
  ASSERT_TRUE(a.Do(Context::Background(), Get("/echo")).has_value());
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(told.empty()) << "one of two places taken";
  }
  // b takes the last place; c and d each take the place of an idle one.
  Client b, c, d;
  for (Client* cl : {&b, &c, &d}) {
    auto r = cl->Do(Context::Background(), Get("/echo"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::lock_guard lk(mu);
  // One entry, holding the limit itself: `b` reaches 2 of 2 and is reported, while `c` and `d`
  // arrive at a bound already told.
  EXPECT_THAT(told, ElementsAre(2u));
}

TEST_F(ServerTest, AtTheConnectionBoundANewClientWaitsForABusyOneToEnd) {
  ServerOptions opts;
  opts.maxConnections = 1;
  Start(opts);
  auto slow = std::async(std::launch::async, [this] {
    Client c;
    return c.Do(Context::Background(), Get("/slow"));
  });
  // Makes sure the slow request holds the single place before the next client tries to connect.
  entered.Wait();
  auto next = std::async(std::launch::async, [this] {
    Client c;
    ClientRequest req = Get("/echo");
    req.headers.Add("Connection", "close");
    return c.Do(Context::Background(), req);
  });
  // Nothing waits for the second client to be connected at this point; whichever comes first, it
  // must be answered.
  release.Open();
  auto r1 = slow.get();
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  auto r2 = next.get();
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_EQ(r2->status, 200);
}

TEST_F(ServerTest, AKnockAnsweredByAConnectionEndingClosesNoIdleOneLater) {
  ServerOptions opts;
  opts.maxConnections = 2;
  Start(opts);
  RawSocket a(srv_->Port());
  a.Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  entered.Wait();
  RawSocket b(srv_->Port());
  b.Send("GET /hold-b HTTP/1.1\r\nHost: x\r\n\r\n");
  heldB.Wait();
  // Both places are busy: c knocks and waits.
  RawSocket c(srv_->Port());
  c.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  // Time for the server to notice `c` while neither connection can be given up for it.
  std::this_thread::sleep_for(300ms);
  // a's connection ends and c takes its place.
  release.Open();
  EXPECT_THAT(a.ReadToClose(), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(c.ReadAtLeast(1), StartsWith("HTTP/1.1 200"));
  releaseB.Open();
  EXPECT_THAT(b.ReadAtLeast(1), StartsWith("HTTP/1.1 200"));
  // Nobody knocks any more: b and c, idle after their replies, keep their
  // connections.
  std::this_thread::sleep_for(200ms);
  for (RawSocket* s : {&b, &c}) {
    // Had the earlier knock still been remembered, one of these connections would have been closed
    // to make room, and its read would come back empty.
    s->Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(s->ReadAtLeast(1), StartsWith("HTTP/1.1 200"));
  }
}

// At the bound each new client takes the place of the oldest connection
// without a whole request — idle, half a head, or nothing sent yet — and
// never that of a request being answered.
TEST_F(ServerTest, AtTheBoundRoomComesFromTheOldestConnectionWithoutAWholeRequest) {
  ServerOptions opts;
  opts.maxConnections = 4;
  // Long enough that the half head and the silent connection do not time out during the test;
  // their closing is then due to the bound.
  opts.readHeaderTimeout = 60s;
  Start(opts);
  const std::string request = "GET /data HTTP/1.1\r\nHost: x\r\n\r\n";
  // Oldest to newest: a request running, an idle keep-alive connection,
  // half a head, nothing at all.
  RawSocket running(srv_->Port());
  running.Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  entered.Wait();
  RawSocket idle(srv_->Port());
  idle.Send(request);
  ASSERT_THAT(idle.ReadAtLeast(1), StartsWith("HTTP/1.1 200"));
  RawSocket half(srv_->Port());
  half.Send("GET /data HTTP/1.1\r\nHost: x\r\n");
  RawSocket silent(srv_->Port());
  // Each newcomer is answered and then stays, idle, as the newest.
  std::vector<std::unique_ptr<RawSocket>> newcomers;
  auto knock = [&] {
    newcomers.push_back(std::make_unique<RawSocket>(srv_->Port()));
    newcomers.back()->Send(request);
  };
  // Listed by age, as each knock must close exactly the next in line. The four places go from
  // running, idle, half, silent to running and three newcomers; a fourth knock then removes the
  // first newcomer.
  for (RawSocket* gone : {&idle, &half, &silent}) {
    knock();
    gone->ReadToClose();
    EXPECT_TRUE(gone->closed);
    EXPECT_THAT(newcomers.back()->ReadAtLeast(1), StartsWith("HTTP/1.1 200"));
  }
  // Only the running request and newcomers are left: the oldest idle
  // newcomer gives way, the running request does not.
  knock();
  newcomers.front()->ReadToClose();
  EXPECT_TRUE(newcomers.front()->closed);
  EXPECT_THAT(newcomers.back()->ReadAtLeast(1), StartsWith("HTTP/1.1 200"));
  release.Open();
  std::string reply = running.ReadToClose();
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  EXPECT_TRUE(reply.ends_with("slow done")) << reply;
}

TEST_F(ServerTest, ManyShortConnectionsLeaveNothingBehind) {
  ServerOptions opts;
  opts.maxConnections = 4;
  Start(opts);
  // Far more connections than the four places, one after another, so each must give its place back
  // when its client goes away.
  for (int i = 0; i < 300; ++i) {
    Client c;
    auto r = c.Do(Context::Background(), Get("/data"));
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message();
    ASSERT_EQ(r->body, "12345");
  }
  // No time limit is set here, so a connection still counted after its end would keep this call
  // from returning.
  EXPECT_TRUE(srv_->Shutdown(Context::Background()).has_value());
}

TEST_F(ServerTest, RequestsHoldingEveryThreadDoNotHoldBackANewClient) {
  Start();
  // More long requests than the pool has threads for quick ones.
  const int n = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 4;
  std::vector<std::future<Result<ClientResponse>>> holding;
  // With 8 hardware threads `n` is 8 + 4 = 12. hardware_concurrency may return 0, in which case
  // the larger value 2 is used and `n` is 6.
  for (int i = 0; i < n; ++i) {
    holding.push_back(std::async(std::launch::async, [this] {
      Client c(60s);
      return c.Do(Context::Background(), Get("/hold"));
    }));
  }
  // Polls for up to 400 * 50 ms = 20 s. The quick client must not start until all the long
  // requests are inside their handlers, or it would prove nothing.
  for (int i = 0; i < 400 && held.load() < n; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(held.load(), n) << "every long request runs at once";

  Client quick(10s);
  auto r = quick.Do(Context::Background(), Get("/echo"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);

  release.Open();
  for (auto& h : holding) {
    auto done = h.get();
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(done->body, "held");
  }
}

TEST_F(ServerTest, SlowHeadsOnEveryThreadDoNotHoldBackANewClient) {
  ServerOptions opts;
  // Longer than the quick client's 20 s, so it cannot be served merely because the slow heads
  // timed out.
  opts.readHeaderTimeout = 60s;
  Start(opts);
  // Each half a head holds a thread while it waits for the rest.
  const int n = 4 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  // Holding the sockets here keeps their connections open until the test ends. With 8 hardware
  // threads there are 4 * 8 = 32 of them.
  std::vector<std::unique_ptr<RawSocket>> slow;
  for (int i = 0; i < n; ++i) {
    slow.push_back(std::make_unique<RawSocket>(srv_->Port()));
    slow.back()->Send("GET /echo HTTP/1.1\r\nHost: x\r\n");
  }
  Client quick(20s);
  auto r = quick.Do(Context::Background(), Get("/echo"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

#ifdef __linux__
// Threads of this process, from /proc.
std::size_t threadCount() {
  std::size_t n = 0;
  // The directory has one entry per thread; the entries are counted and not looked at.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ServerTest, IdleKeepAliveConnectionsHoldNoThread) {
  Start();
  const std::string request = "GET /data HTTP/1.1\r\nHost: x\r\n\r\n";
  // A whole reply to /data: its body ends it.
  auto reply = [](RawSocket& s) {
    std::string got;
    // One read may bring just part of the reply, so pieces are joined until the body is complete.
    // An empty piece means that nothing more came, and the caller's check then fails on what there
    // is.
    while (!got.ends_with("12345")) {
      std::string more = s.ReadAtLeast(1, 10s);
      if (more.empty()) break;
      got += more;
    }
    return got;
  };
  // Taken after Start, so the thread running Serve is already included.
  const std::size_t before = threadCount();
  // Bare sockets: a client of its own would start a resolver thread each.
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawSocket>(srv_->Port()));
    idle.back()->Send(request);
    ASSERT_THAT(reply(*idle.back()), StartsWith("HTTP/1.1 200")) << i;
  }
  // A thread per connection would add 200. The margin of 40 leaves room for threads the server
  // starts for its work.
  EXPECT_LT(threadCount(), before + 40) << "200 idle connections";
  // Each of them is still served on its kept connection.
  for (auto& s : idle) {
    s->Send(request);
    ASSERT_THAT(reply(*s), StartsWith("HTTP/1.1 200"));
  }
}
#endif

TEST_F(ServerTest, BusyPortIsRefused) {
  Start();
  ServerOptions same;
  same.port = srv_->Port();
  // The conflict has to show in Listen itself, before any Serve, so the handler can stay empty.
  auto second = Server::Listen(same, [](const Request&, Response&) {});
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message(), StartsWith("привязка: "));
}

}  // namespace
}  // namespace brelt::http
