// The window over HTTP: launch tickets, sessions, the Host guard, the page's
// and files' headers, and what the page carries. Time is the fixture's
// clock, moved by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <mutex>
#include <regex>
#include <thread>

#include "http/client.h"
#include "http/server.h"
#include "schema/client.h"
#include "service/launch.h"
#include "service/server.h"
#include "service_fixture.h"
#include "unit/http/raw_socket.h"
#include "web/html_template.h"
#include "web/page.h"

namespace brelt::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The pages a spent launch address, an ended session and a browser without
// one show: what happened and how to open the window again on this desktop,
// never JSON, and an icon of their own so the browser asks for no other.
constexpr const char* kReopen = "Чтобы открыть окно снова, выполните в командной строке: brelt window.";
const auto kShortPage = ::testing::AllOf(::testing::StartsWith("<!doctype html>"),
                                         HasSubstr("<link rel=\"icon\" href=\"data:,\">"));
const auto kBadTicket =
    ::testing::AllOf(kShortPage, HasSubstr("<h1>Ссылка на окно уже не действует</h1>"), HasSubstr(kReopen));
const auto kNeedSession =
    ::testing::AllOf(kShortPage, HasSubstr("<h1>Сессия окна закончилась</h1>"), HasSubstr(kReopen));
// The word "закончилась" stands in the heading of kNeedSession, so its absence here keeps the two
// 401 pages apart: a match on this one cannot also be a match on the other.
const auto kNoSession = ::testing::AllOf(kShortPage, HasSubstr("<h1>Окно брельта открывается по ссылке</h1>"),
                                         Not(HasSubstr("закончилась")), HasSubstr(kReopen));
// The one matcher without kReopen: a window reached under a foreign name needs the right address,
// not a new launch.
const auto kForeignHost = ::testing::AllOf(kShortPage, HasSubstr("<h1>Окно брельта — по адресу 127.0.0.1</h1>"));
// Tests compare the header with this string as a whole, so a directive added, dropped or moved in
// the service has to be repeated here.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// gtest's own regular expressions are too simple on Windows.
bool FullMatch(const std::string& s, const std::string& pattern) { return std::regex_match(s, std::regex(pattern)); }

// Each test calls a Start first, because the helpers talk to the running service. Ticket() asks
// for a ticket with the token, Session() spends one and keeps the cookie value, and Get() then
// sends that cookie. The helpers report failures with EXPECT and return an empty string, so a
// failed launch shows up again as a refused request further on.
class WindowTest : public testing::ServiceFixture {
 protected:
  // Without a client the service starts with no profile, the state WithoutProfileThePageSaysSo
  // looks at.
  void StartWindow(std::optional<schema::Client> client = std::nullopt) {
    Config cfg = BaseConfig();
    // The clock captures this and reads offset_ at each call, so moving the offset takes effect on
    // the running service without a restart.
    cfg.Clock = [this] { return start_ + std::chrono::seconds(offset_.load()); };
    cfg.Client = std::move(client);
    Start(std::move(cfg));
  }

  // Adds to the present offset, while SetOffset replaces it. After Advance(31s), SetOffset(0s) and
  // Advance(29s) the clock stands at 29 seconds, not 60.
  void Advance(std::chrono::seconds d) { offset_ += d.count(); }
  void SetOffset(std::chrono::seconds d) { offset_ = d.count(); }

  // Asks for a new ticket on each call, which matters because a ticket opens the window once.
  std::string Ticket() {
    auto r = Call("POST", "/api/v1/launch-ticket", Bearer());
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r.has_value()) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(FullMatch(r->body, "\\{\"ticket\":\"[0-9a-f]{32}\"\\}\n")) << r->body;
    // The prefix {"ticket":" is 11 characters long, so the 32 hex digits start at index 11. A
    // reply with an empty ticket has 13 characters before its newline; requiring more than 13
    // keeps substr from throwing on a short body, which the EXPECT above has already reported.
    return r->body.size() > 13 ? r->body.substr(11, 32) : std::string();
  }

  // Sends the session cookie and no token, as a browser would. An empty session leaves the Cookie
  // header out altogether, which is a different case from a cookie with an empty value.
  Result<http::ClientResponse> Get(const std::string& target, const std::string& session = "") {
    http::Headers h;
    if (!session.empty()) h.Add("Cookie", "brelt_session=" + session);
    return Call("GET", target, h);
  }

  // The session value a redeemed ticket set.
  std::string Session() {
    // The ticket is spent here, so each call opens a separate session.
    auto r = Get("/launch?t=" + Ticket());
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r.has_value() || r->status != 200) return {};
    std::string cookie = r->headers.Get("Set-Cookie");
    // Skips the 14 characters of "brelt_session=" and takes the 64 hex digits after it, leaving
    // out the attributes that follow the first semicolon.
    return cookie.substr(std::string("brelt_session=").size(), 64);
  }

  // Through "localhost:PORT" instead of the service address.
  Result<http::ClientResponse> GetByName(const std::string& target, const std::string& session) {
    std::string port = srv_->Addr().substr(srv_->Addr().rfind(':') + 1);
    http::Client c(20s);
    http::ClientRequest req;
    req.url = "http://localhost:" + port + target;
    if (!session.empty()) req.headers.Add("Cookie", "brelt_session=" + session);
    return c.Do(Context::Background(), req);
  }

  // Checked on pages, files and refusals alike. The expectations do not stop the test, so one run
  // shows every header that is off.
  static void ExpectWindowHeaders(const http::ClientResponse& r) {
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  }

 private:
  // Fixed once per test, so the service's time depends on offset_ alone and the real duration of a
  // test cannot push a ticket or session over its limit.
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Seconds added to start_. Atomic, because the test changes it while the running service may be
  // reading the clock on another thread.
  std::atomic<int64_t> offset_{0};
};

TEST_F(WindowTest, TicketIsSpentByItsFirstUse) {
  StartWindow();
  const std::string ticket = Ticket();

  // The session comes with a page of the service's own that moves on to "/"
  // (a redirect would arrive there without the Strict cookie when a local
  // file started the navigation), under the page's policy.
  auto first = Get("/launch?t=" + ticket);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, 200);
  // A redirect would carry Location; its absence shows that the move to "/" is left to the page
  // itself.
  EXPECT_FALSE(first->headers.Has("Location"));
  // The pattern has to match the whole header, so an extra attribute such as Domain or Max-Age
  // fails the test as surely as a missing HttpOnly.
  EXPECT_TRUE(FullMatch(first->headers.Get("Set-Cookie"), "brelt_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict"))
      << first->headers.Get("Set-Cookie");
  EXPECT_EQ(first->headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first->headers.Get("Content-Security-Policy"), kPolicy);
  EXPECT_EQ(first->headers.Get("X-Frame-Options"), "DENY");
  EXPECT_THAT(first->body, HasSubstr("<meta http-equiv=\"refresh\" content=\"0; url=/\">"));
  EXPECT_THAT(first->body, HasSubstr("<a href=\"/\">нажмите сюда</a>"));
  // The spent ticket is not repeated in the page that answers it.
  EXPECT_THAT(first->body, Not(HasSubstr(ticket)));
  ExpectWindowHeaders(*first);

  auto second = Get("/launch?t=" + ticket);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->status, 401);
  EXPECT_THAT(second->body, kBadTicket);
  // A refused launch must not hand out a session along with its 401.
  EXPECT_FALSE(second->headers.Has("Set-Cookie"));
  ExpectWindowHeaders(*second);
}

// Whoever started the navigation (the address bar, the launch page of
// `brelt window` as a local file, another site's page), the session arrives
// with a page of the service's own that moves on to "/": a browser drops a
// Strict cookie on a redirect that another site's page started.
TEST_F(WindowTest, LaunchAnswersWithAPageThatMovesOn) {
  StartWindow();
  // The empty string stands for a request without the Sec-Fetch-Site header. The other values go
  // out as they are, and the answer must be the same for all five.
  for (const char* site : {"", "none", "same-origin", "cross-site", "same-site"}) {
    SCOPED_TRACE(site);
    http::Headers h;
    if (*site) h.Add("Sec-Fetch-Site", site);
    // Each round takes its own ticket, since the round before has spent the last one.
    auto r = Call("GET", "/launch?t=" + Ticket(), h);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(FullMatch(r->headers.Get("Set-Cookie"), "brelt_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict"));
    EXPECT_THAT(r->body, HasSubstr("<meta http-equiv=\"refresh\" content=\"0; url=/\">"));
    EXPECT_EQ(r->headers.Get("Content-Security-Policy"), kPolicy);
  }
}

TEST_F(WindowTest, TicketExpiresAfterThirtySecondsAndIsGone) {
  StartWindow();
  const std::string ticket = Ticket();
  // One second past the limit; the 29 seconds further down are one second short of it. The exact
  // thirtieth second is not pinned by either.
  Advance(31s);
  auto late = Get("/launch?t=" + ticket);
  ASSERT_TRUE(late.has_value()) << late.error().message();
  EXPECT_EQ(late->status, 401);
  EXPECT_THAT(late->body, kBadTicket);

  // Back within its lifetime, the refused ticket still does not exist.
  SetOffset(0s);
  // The clock is back at the moment of issue, so age can no longer be the reason for a refusal:
  // the late attempt itself must have removed the ticket.
  auto again = Get("/launch?t=" + ticket);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->status, 401);

  // Issued with the clock at offset 0, so after the next line this ticket is exactly 29 seconds
  // old.
  const std::string fresh = Ticket();
  Advance(29s);
  auto inTime = Get("/launch?t=" + fresh);
  ASSERT_TRUE(inTime.has_value()) << inTime.error().message();
  EXPECT_EQ(inTime->status, 200);
}

TEST_F(WindowTest, LaunchRefusesMissingOrUnknownTickets) {
  StartWindow();
  const std::string session = Session();
  // No parameter, an empty one, another name and a ticket never issued all get the same page, so
  // the answer does not tell which of them it was.
  for (const char* target : {"/launch", "/launch?t=", "/launch?x=1", "/launch?t=00000000000000000000000000000000"}) {
    SCOPED_TRACE(target);
    // A valid session does not open "/launch" either.
    auto r = Get(target, session);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 401);
    EXPECT_THAT(r->body, kBadTicket);
    // A page in the browser, under the page's own policy.
    EXPECT_EQ(r->headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->headers.Get("Content-Security-Policy"), kPolicy);
    EXPECT_EQ(r->headers.Get("X-Frame-Options"), "DENY");
    ExpectWindowHeaders(*r);
  }
}

TEST_F(WindowTest, PageAndFilesNeedASessionNotTheToken) {
  StartWindow();
  // Drops what the start has logged, so the two log checks at the end can be met only by requests
  // from the loops below.
  ClearLog();
  for (const char* target : {"/", "/app.css", "/app.js"}) {
    SCOPED_TRACE(target);
    for (const char* cookie : {"", "brelt_session=", "brelt_session=0123abcd"}) {
      SCOPED_TRACE(cookie);
      // The right token goes with every request and still gives 401: on the window's paths it does
      // not stand in for a session.
      http::Headers h = Bearer();
      if (*cookie) h.Add("Cookie", cookie);
      auto r = Call("GET", target, h);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, 401);
      // Only a browser that had a session is told that it ended.
      if (std::string_view(cookie).ends_with("=")  || !*cookie) {
        EXPECT_THAT(r->body, kNoSession);
      } else {
        EXPECT_THAT(r->body, kNeedSession);
      }
      EXPECT_EQ(r->headers.Get("WWW-Authenticate"), "Bearer");
      ExpectWindowHeaders(*r);
    }
  }
  EXPECT_THAT(Log(), HasSubstr("окно: отклонён запрос без сессии"));
  EXPECT_THAT(Log(), HasSubstr("path=/app.js"));
}

// The way back that the desktop configured replaces the command line's,
// escaped as text.
TEST_F(WindowTest, RefusalPagesNameTheConfiguredWayBack) {
  // Built by hand because StartWindow has no parameter for the hint.
  Config cfg = BaseConfig();
  cfg.ReopenHint = "откройте «VPN-брельт» в меню «Пуск» <b>";
  Start(std::move(cfg));
  for (const char* cookie : {"", "brelt_session=0123abcd"}) {
    SCOPED_TRACE(cookie);
    http::Headers h;
    if (*cookie) h.Add("Cookie", cookie);
    auto r = Call("GET", "/", h);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 401);
    // The hint is the tail of a fixed sentence and the page adds the full stop, so a configured
    // hint starts in lower case and has no stop of its own. The quotation marks « and » pass
    // unchanged, while <b> turns into &lt;b&gt;.
    EXPECT_THAT(r->body, HasSubstr("Чтобы открыть окно снова, откройте «VPN-брельт» в меню «Пуск» &lt;b&gt;."));
    EXPECT_THAT(r->body, Not(HasSubstr("brelt window")));
  }
}

TEST_F(WindowTest, ExpiredSessionIsRefusedAndDeleted) {
  StartWindow();
  const std::string session = Session();
  // One second short of twelve hours; the two seconds added below make it 12 h 1 s. The session
  // was used only two seconds before it is refused, so its life runs from the launch and is not
  // extended by requests.
  Advance(12h - 1s);
  auto alive = Get("/", session);
  ASSERT_TRUE(alive.has_value()) << alive.error().message();
  EXPECT_EQ(alive->status, 200);

  Advance(2s);
  auto expired = Get("/", session);
  ASSERT_TRUE(expired.has_value()) << expired.error().message();
  EXPECT_EQ(expired->status, 401);
  EXPECT_THAT(expired->body, kNeedSession);

  // Within its lifetime again, the session is still refused, so the expired request deleted it
  // rather than merely comparing times.
  SetOffset(0s);
  auto gone = Get("/", session);
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  EXPECT_EQ(gone->status, 401);
}

TEST_F(WindowTest, HostMustBeTheServiceAddress) {
  StartWindow();
  // Sent along on purpose: a valid session does not lift the refusal of a foreign Host.
  const std::string session = Session();
  const std::string ticket = Ticket();
  for (const std::string& target : {std::string("/"), std::string("/app.js"), "/launch?t=" + ticket}) {
    SCOPED_TRACE(target);
    auto r = GetByName(target, session);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 403);
    EXPECT_THAT(r->body, kForeignHost);
    // The way to the same place under the service's own address, and
    // nothing of the window itself.
    std::string there = "http://" + srv_->Addr() + target;
    // The address in href has to be escaped as an attribute, while the link text is compared as it
    // stands, which works because these targets hold no characters that are special in HTML text.
    EXPECT_THAT(r->body, HasSubstr("<a href=\"" + web::EscapeHtmlAttribute(there) + "\">" + there + "</a>"));
    // This is the name of the meta element that carries the token on the real page.
    EXPECT_THAT(r->body, Not(HasSubstr("brelt-token")));
    ExpectWindowHeaders(*r);
  }
  // The guard stands before the ticket: the refused request did not spend it.
  auto r = Get("/launch?t=" + ticket);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST_F(WindowTest, PageCarriesPolicyHeadersAndTheTokenOnlyInItsMeta) {
  StartWindow();
  auto r = Get("/", Session());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->headers.Get("Content-Security-Policy"), kPolicy);
  EXPECT_EQ(r->headers.Get("X-Frame-Options"), "DENY");
  ExpectWindowHeaders(*r);

  const std::string& page = r->body;
  const std::string meta = "<meta name=\"brelt-token\" content=\"" + srv_->Token() + "\">";
  // Has to stop the test on failure: the positions computed below mean nothing if the element was
  // not found.
  ASSERT_THAT(page, HasSubstr(meta));
  // The first occurrence of the token in the page is the one inside the meta element, and the next
  // check finds none after it. Together they prove that the token appears exactly once.
  EXPECT_EQ(page.find(srv_->Token()), page.find(meta) + meta.find(srv_->Token()));
  EXPECT_EQ(page.find(srv_->Token(), page.find(meta) + meta.size()), std::string::npos);
}

TEST_F(WindowTest, FilesComeWithTheirTypeAndNoPolicy) {
  StartWindow();
  const std::string session = Session();
  for (const char* name : {"app.js", "app.css"}) {
    SCOPED_TRACE(name);
    auto want = web::Asset(name);
    // Asserted rather than expected, since want is dereferenced below.
    ASSERT_TRUE(want.has_value());
    auto r = Get(std::string("/") + name, session);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.Get("Content-Type"), want->ContentType);
    // The file is served byte for byte as it is stored, with nothing filled in, unlike the page.
    EXPECT_EQ(r->body, want->Bytes);
    EXPECT_FALSE(r->headers.Has("Content-Security-Policy"));
    EXPECT_FALSE(r->headers.Has("X-Frame-Options"));
    ExpectWindowHeaders(*r);
  }
  auto js = Get("/app.js", session);
  ASSERT_TRUE(js.has_value());
  // The loop compares the type with the asset's own record, so a wrong record would pass there.
  // The literal here pins it independently.
  EXPECT_EQ(js->headers.Get("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(WindowTest, NoOtherFileIsServed) {
  StartWindow();
  const std::string session = Session();
  // Only the four window paths bypass the token; anything else, the template
  // included, is an unknown route behind it.
  for (const char* target : {"/index.html.tmpl", "/static/app.js", "/App.js", "/app.js/"}) {
    SCOPED_TRACE(target);
    auto noToken = Get(target, session);
    ASSERT_TRUE(noToken.has_value());
    // The session is valid, yet the answer is 401 and not 404: without the token a caller does not
    // learn which routes exist.
    EXPECT_EQ(noToken->status, 401);
    http::Headers h = Bearer();
    h.Add("Cookie", "brelt_session=" + session);
    auto withToken = Call("GET", target, h);
    ASSERT_TRUE(withToken.has_value());
    EXPECT_EQ(withToken->status, 404);
    EXPECT_EQ(withToken->body, "404 page not found\n");
  }
}

TEST_F(WindowTest, WithoutProfileThePageSaysSo) {
  StartWindow();
  auto r = Get("/", Session());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("<title>VPN-брельт — брельт</title>"));
  EXPECT_THAT(r->body, HasSubstr("данные клиента не загружены"));
  // The attribute stays in the page with an empty value when there is no domain.
  EXPECT_THAT(r->body, HasSubstr("data-domain=\"\""));
  EXPECT_THAT(r->body, HasSubstr("версия 0.0.1"));
}

TEST_F(WindowTest, ProfileFillsThePageEscaped) {
  schema::Client c;
  c.Brand.Name = "<b>Корвант</b>";
  c.Brand.ClientName = "Семья \"Ивановых\"";
  c.Domain = "ivanov.corvanta.example";
  StartWindow(c);
  auto r = Get("/", Session());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("&lt;b&gt;Корвант&lt;/b&gt;"));
  // Looks through the whole page, so this holds only as long as the template itself uses no plain
  // <b> element. Adding one there would break this test without any fault in escaping.
  EXPECT_THAT(r->body, Not(HasSubstr("<b>")));
  // The double quote becomes &#34;, so the same text would also be harmless inside a quoted
  // attribute.
  EXPECT_THAT(r->body, HasSubstr("Семья &#34;Ивановых&#34;"));
  EXPECT_THAT(r->body, HasSubstr("data-domain=\"ivanov.corvanta.example\""));
  EXPECT_THAT(r->body, Not(HasSubstr("данные клиента не загружены")));
}

TEST_F(WindowTest, SeveralWindowsHoldTheirOwnSessions) {
  StartWindow();
  const std::string a = Session();
  const std::string b = Session();
  // Both sessions are opened before either is used, so the loop shows that the second launch did
  // not end the first one.
  EXPECT_NE(a, b);
  for (const std::string& s : {a, b}) {
    auto r = Get("/", s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
}

// The client side of the launch: against the real route first, then against
// a stand-in service that answers what a broken one could.
TEST_F(WindowTest, LaunchURLOpensTheWindow) {
  StartWindow();
  auto url = RequestLaunchURL(Context::Background(), srv_->Addr(), srv_->Token());
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_TRUE(FullMatch(*url, "http://127\\.0\\.0\\.1:[0-9]+/launch\\?t=[0-9a-f]{32}")) << *url;
  EXPECT_TRUE(url->starts_with("http://" + srv_->Addr() + "/launch?t=")) << *url;
  // A new client with no token and no cookie: the address alone has to be enough, because that is
  // all a browser gets.
  http::Client c(20s);
  http::ClientRequest req;
  req.url = *url;
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->headers.Has("Set-Cookie"));
}

TEST_F(WindowTest, LaunchURLWithAStaleTokenIsRefused) {
  StartWindow();
  // Of a plausible length but not the running service's token, as when the caller holds one from
  // an earlier run.
  auto url = RequestLaunchURL(Context::Background(), srv_->Addr(), std::string(64, 'a'));
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message(), "служба отказала в билете: HTTP 401");
}

// Answers every request, whatever its path, with one fixed status and body, and remembers the last
// request seen. The constructor listens and starts serving, so Addr() can be used at once; the
// destructor stops the server.
class StandInService {
 public:
  StandInService(int status, std::string body) {
    // status and body are captured by value because the handler runs after the constructor has
    // returned. It also holds this, so the object has to stay where it was built.
    auto s = http::Server::Listen({}, [this, status, body](const http::Request& req, http::Response& res) {
      {
        std::lock_guard lk(mu_);
        // Recorded before the reply is written, so a client that has its answer can rely on Seen()
        // showing that request. The brackets make an empty body visible as "[]".
        seen_ = req.method + " " + req.target + " " + req.Header("Authorization") + " [" + req.body + "]";
      }
      res.Write(status, "application/json; charset=utf-8", body);
    });
    EXPECT_TRUE(s.has_value());
    srv_ = std::move(*s);
    // Serve() blocks until the server is closed, hence a thread of its own.
    serving_ = std::thread([this] { EXPECT_TRUE(srv_->Serve().has_value()); });
  }
  ~StandInService() {
    // Close comes before join: it is what makes Serve() return, and joining first would wait
    // forever.
    EXPECT_TRUE(srv_->Close().has_value());
    serving_.join();
  }
  const std::string& Addr() const { return srv_->Addr(); }
  // Returns a copy taken under the lock, since the handler may write seen_ from another thread.
  std::string Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
  std::mutex mu_;
  std::string seen_;
};

TEST(LaunchURL, AsksWithTheTokenAndEscapesTheTicket) {
  StandInService svc(200, R"({"ticket":"a b&c/d"})");
  auto url = RequestLaunchURL(Context::Background(), svc.Addr(), "tok");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  // The ticket must stay one query value: a bare "&" would end it and start another parameter. The
  // space becomes %20, not "+", and the slash becomes %2F.
  EXPECT_EQ(*url, "http://" + svc.Addr() + "/launch?t=a%20b%26c%2Fd");
  // The token goes in the Authorization header, and the POST has an empty body.
  EXPECT_EQ(svc.Seen(), "POST /api/v1/launch-ticket Bearer tok []");
}

// There are two outcomes: a status other than 200 is reported with its number, whatever the body
// says, while a 200 without a usable ticket gets one common message. The overlong reply has 5013
// bytes and would be valid JSON if read whole; cut at 4096 it has no closing quote.
TEST(LaunchURL, RefusesWhatIsNotATicket) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"refused", 500, R"({"error":"x"})", "служба отказала в билете: HTTP 500"},
      {"not JSON", 200, "ticket=abc", "служба вернула непонятный ответ на билет"},
      {"empty ticket", 200, R"({"ticket":""})", "служба вернула непонятный ответ на билет"},
      {"no ticket", 200, R"({"tickets":"abc"})", "служба вернула непонятный ответ на билет"},
      {"not an object", 200, R"(["abc"])", "служба вернула непонятный ответ на билет"},
      {"ticket not text", 200, R"({"ticket":42})", "служба вернула непонятный ответ на билет"},
      // Only 4096 bytes are read, so a longer reply never parses.
      {"too long", 200, "{\"ticket\":\"" + std::string(5000, 'a') + "\"}", "служба вернула непонятный ответ на билет"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, closed at the end of the round.
    StandInService svc(c.status, c.body);
    auto url = RequestLaunchURL(Context::Background(), svc.Addr(), "tok");
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(), c.want);
  }
}

TEST(LaunchURL, ClosedPortIsNoAnswer) {
  std::string addr;
  {
    StandInService svc(200, "{}");
    // Copied out of the block, because Addr() returns a reference into a server that is gone after
    // the closing brace. The port was open a moment ago and now nobody listens on it.
    addr = svc.Addr();
  }
  auto url = RequestLaunchURL(Context::Background(), addr, "tok");
  ASSERT_FALSE(url.has_value());
  // Only the beginning is compared, since the rest of the message is the transport's own text and
  // may differ between systems.
  EXPECT_THAT(url.error().message(),
              ::testing::StartsWith("служба не отвечает на " + addr + " (запущена ли `brelt serve`?): http: POST "));
}

}  // namespace
}  // namespace brelt::service

namespace brelt::service {
namespace {

// Two Host headers, or an absolute-form target naming another authority,
// could steer the window's Host check (the page holds the token): each gets
// 400 before any route, with the token or without it. A missing Host keeps
// the window's 403.
class AuthorityTest : public WindowTest {
 protected:
  // Sends the bytes as written, which an HTTP client would not do with two Host headers or a
  // missing one. Expects a request line ending in CRLF, because the extra header goes right after
  // it.
  std::string Exchange(const std::string& request) {
    http::testing::RawSocket s(std::stoi(srv_->Addr().substr(srv_->Addr().rfind(':') + 1)));
    std::string closing = request;
    // ReadToClose waits for the server to end the connection, and an HTTP/1.1 connection stays
    // open by default. Placed straight after the request line, the header leaves the order of the
    // case's own headers as it was.
    closing.insert(closing.find("\r\n") + 2, "Connection: close\r\n");
    s.Send(closing);
    return s.ReadToClose();
  }
};

TEST_F(AuthorityTest, AmbiguousHostOrTargetIsRefused) {
  StartWindow();
  const std::string addr = srv_->Addr();
  // Ends in its own CRLF, as the token line does, so the bare "\r\n" that closes each request
  // below forms the empty line after the headers.
  const std::string cookie = "Cookie: brelt_session=" + Session() + "\r\n";
  const std::string token = "Authorization: Bearer " + srv_->Token() + "\r\n";
  // Two Host headers are refused even when both name the service. An absolute target has to use
  // the service's address as it is: "localhost" with the right port is refused too. The case
  // without Host uses HTTP/1.0, where the header is not required, and so gets its status line in
  // that version.
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"two Host, page", "GET / HTTP/1.1\r\nHost: " + addr + "\r\nHost: " + addr + "\r\n" + cookie + "\r\n",
       "HTTP/1.1 400 ", "{\"error\":\"больше одного заголовка Host\"}\n"},
      {"two Host, token route", "GET /api/v1/ping HTTP/1.1\r\nHost: " + addr + "\r\nHost: evil.example\r\n" + token + "\r\n",
       "HTTP/1.1 400 ", "{\"error\":\"больше одного заголовка Host\"}\n"},
      {"foreign absolute target", "GET http://evil.example/ HTTP/1.1\r\nHost: " + addr + "\r\n" + cookie + "\r\n",
       "HTTP/1.1 400 ", "{\"error\":\"адрес в строке запроса не адрес службы\"}\n"},
      {"loopback by name", "GET http://localhost" + addr.substr(addr.rfind(':')) + "/ HTTP/1.1\r\nHost: " + addr +
                               "\r\n" + cookie + "\r\n",
       "HTTP/1.1 400 ", "{\"error\":\"адрес в строке запроса не адрес службы\"}\n"},
      {"own absolute target", "GET http://" + addr + "/ HTTP/1.1\r\nHost: " + addr + "\r\n" + cookie + "\r\n",
       "HTTP/1.1 200 ", nullptr},
      {"no Host", "GET / HTTP/1.0\r\n" + cookie + "\r\n", "HTTP/1.0 403 ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = Exchange(c.request);
    EXPECT_THAT(reply, ::testing::StartsWith(c.statusLine));
    if (c.body) {
      // The blank line in front of the body ties the match to the start of the body, so this
      // compares all of it and not just its end.
      EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\n") + c.body)) << reply;
    }
  }
}

// The pipeline's decision from the head alone, guard by guard: which row's
// handler would run, or the reply sent instead. Admit runs no handler, so
// each refusal is seen with nothing behind it having happened.
TEST_F(AuthorityTest, AdmitRefusesFromTheHeadBeforeAnyHandler) {
  StartWindow();
  const std::string addr = srv_->Addr();
  const std::string bearer = "Bearer " + srv_->Token();
  const std::string session = Session();
  // One ticket serves several rows, so their order counts: the foreign Host row must leave it
  // unspent, "launch" is admitted with it, and "launch again" is refused because Admit itself has
  // spent it.
  const std::string ticket = Ticket();
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Rows worth knowing: %69 is an escaped "i", yet the path gets 404 because routes are compared
  // undecoded. HEAD is admitted on a GET row behind the token, but HEAD on the page falls through
  // to the token check and gets its JSON. Token rows pass without any Host, while the window's
  // rows need the right one.
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    // A list of pairs and not a map, because order and repetition are what some rows test: with
    // two Authorization fields the right one in second place does not help.
    Fields fields;
    int status;          // 0: admitted
    Guard guard;         // of the admitted row
    const char* body;    // nullptr: not checked
    bool foreignHostPage = false;
  } cases[] = {
      {"two Host", "GET", "/", {{"Host", addr}, {"Host", addr}, {"Cookie", "brelt_session=" + session}}, 400,
       Guard::None, "{\"error\":\"больше одного заголовка Host\"}\n"},
      {"two Host, token row", "GET", "/api/v1/ping", {{"Host", addr}, {"host", "evil.example"}, {"Authorization", bearer}},
       400, Guard::None, "{\"error\":\"больше одного заголовка Host\"}\n"},
      {"foreign absolute target", "GET", "http://evil.example/", {{"Host", addr}, {"Cookie", "brelt_session=" + session}},
       400, Guard::None, "{\"error\":\"адрес в строке запроса не адрес службы\"}\n"},
      {"user part in the authority", "GET", "http://u@" + addr + "/api/v1/ping", {{"Authorization", bearer}}, 400,
       Guard::None, "{\"error\":\"адрес в строке запроса не адрес службы\"}\n"},
      {"empty authority", "GET", "http:///api/v1/ping", {{"Authorization", bearer}}, 400, Guard::None, nullptr},
      {"own absolute target", "GET", "http://" + addr + "/api/v1/ping", {{"Authorization", bearer}}, 0, Guard::Token,
       nullptr},
      {"no token", "GET", "/api/v1/ping", {}, 401, Guard::None, "{\"error\":\"нужен локальный токен\"}\n"},
      {"token second", "GET", "/api/v1/ping", {{"Authorization", "Bearer x"}, {"Authorization", bearer}}, 401,
       Guard::None, nullptr},
      {"token, small b", "GET", "/api/v1/ping", {{"Authorization", "b" + bearer.substr(1)}}, 401, Guard::None, nullptr},
      {"token row", "GET", "/api/v1/ping", {{"Authorization", bearer}}, 0, Guard::Token, nullptr},
      {"HEAD on a GET token row", "HEAD", "/api/v1/ping", {{"Authorization", bearer}}, 0, Guard::Token, nullptr},
      {"unknown path", "GET", "/api/v1/nothing", {{"Authorization", bearer}}, 404, Guard::None, nullptr},
      {"escaped path", "GET", "/api/v1/p%69ng", {{"Authorization", bearer}}, 404, Guard::None, nullptr},
      {"other method", "DELETE", "/api/v1/ping", {{"Authorization", bearer}}, 405, Guard::None, nullptr},
      {"command asked with GET", "GET", "/api/v1/command", {{"Authorization", bearer}}, 404, Guard::None, nullptr},
      {"command", "POST", "/api/v1/command", {}, 0, Guard::Envelope, nullptr},
      {"page, foreign Host", "GET", "/", {{"Host", "evil.example"}, {"Cookie", "brelt_session=" + session}}, 403,
       Guard::None, nullptr, true},
      {"page, no Host", "GET", "/", {{"Cookie", "brelt_session=" + session}}, 403, Guard::None, nullptr, true},
      {"page, no session", "GET", "/", {{"Host", addr}}, 401, Guard::None, nullptr},
      {"page, token instead of session", "GET", "/app.js", {{"Host", addr}, {"Authorization", bearer}}, 401,
       Guard::None, nullptr},
      {"page", "GET", "/", {{"Host", addr}, {"Cookie", "a=1; brelt_session=" + session}}, 0, Guard::Session, nullptr},
      {"HEAD on the page", "HEAD", "/", {{"Host", addr}, {"Cookie", "brelt_session=" + session}}, 401, Guard::None,
       "{\"error\":\"нужен локальный токен\"}\n"},
      {"launch, foreign Host", "GET", "/launch?t=" + ticket, {{"Host", "evil.example"}}, 403, Guard::None, nullptr,
       true},
      // What the page repeats of the request is escaped.
      {"launch, foreign Host, markup in the query", "GET", "/launch?t=\"><b>x", {{"Host", "evil.example"}}, 403,
       Guard::None, nullptr, true},
      {"launch", "GET", "/launch?x=1&t=" + ticket, {{"Host", addr}}, 0, Guard::Ticket, nullptr},
      // The ticket went with the first use; a refused Host did not spend it.
      {"launch again", "GET", "/launch?t=" + ticket, {{"Host", addr}}, 401, Guard::None, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    req.target = c.target;
    // No parser has run on this request, so path and query have to be filled from the target
    // before Admit sees it.
    http::SplitTarget(req.target, req.path, req.query);
    for (const auto& [name, value] : c.fields) req.headers.Add(name, value);
    Server::Admission a = srv_->Admit(req);
    if (c.status == 0) {
      // The streamed text is evaluated only when the assertion fails, that is when answer is set,
      // so reading it here is valid.
      ASSERT_FALSE(a.answer) << a.answer->status << " " << a.answer->body;
      ASSERT_NE(a.route, nullptr);
      EXPECT_EQ(a.route->guard, c.guard);
      EXPECT_EQ(a.route->path, req.path);
      // Among the admitted rows only those behind the token have the flag; a command, the page and
      // a launch do not.
      EXPECT_EQ(a.tokenLayer, c.guard == Guard::Token);
      continue;
    }
    ASSERT_TRUE(a.answer);
    // A decision holds either a route or an answer, not both.
    EXPECT_EQ(a.route, nullptr);
    EXPECT_EQ(a.answer->status, c.status) << a.answer->body;
    if (c.body) {
      EXPECT_EQ(a.answer->body, c.body);
    }
    if (c.foreignHostPage) {
      EXPECT_THAT(a.answer->body, kForeignHost);
      // Matters for the row with markup in its query: the page repeats the requested address, and
      // the "<b>" in it must not arrive as an element.
      EXPECT_THAT(a.answer->body, Not(HasSubstr("<b>")));
    }
    // Past the token, the status is logged as "запрос" once the reply is known.
    EXPECT_EQ(a.tokenLayer, c.status == 404 || c.status == 405);
    if (c.status == 405) {
      // HEAD is listed although the route is a GET one, in line with the HEAD row above that is
      // admitted.
      EXPECT_EQ(a.answer->headers.Get("Allow"), "GET, HEAD");
    }
  }
}

}  // namespace
}  // namespace brelt::service
