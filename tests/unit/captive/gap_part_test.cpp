#include "captive/gap_part.h"

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "oslayer/windows_os.h"
#include "support/support.h"

namespace brelt::captive {
namespace {

using ::brelt::testing::IsOk;

// A seam whose probe answers what the test sets and which records every gap
// and every re-application of the lock.
class ProbeOS : public oslayer::NotImpl {
 public:
  ProbeOS() : NotImpl("test") {}

  Result<std::string> CaptiveProbe(const Context&) override { return probe; }
  ::brelt::Status OpenGap(const Context&, const oslayer::GapSpec& spec) override {
    gaps.push_back(spec);
    return openGap;
  }
  ::brelt::Status ApplyLock(const Context&) override {
    ++applyCalls;
    return applyLock;
  }

  Result<std::string> probe = Fail(oslayer::ErrNotImplemented);
  ::brelt::Status openGap = Ok();
  ::brelt::Status applyLock = Ok();
  std::vector<oslayer::GapSpec> gaps;
  int applyCalls = 0;
};

constexpr std::string_view kGapPortalProbe =
    "CAPTIVE-ПРОБА v1 код=302\n"
    "редирект http://login.hotel.example:8080/start\n"
    "шлюз 192.168.1.1\n"
    "портал-ip 203.0.113.7\n"
    "портал-ip ::ffff:203.0.113.8\n";
constexpr std::string_view kOpenProbe = "CAPTIVE-ПРОБА v1 код=204\n";

std::string body(const Reply& r) {
  json::Writer w;
  r.write(w);
  return std::move(w).take();
}

struct Journaled {
  std::string msg;
  std::map<std::string, std::string> fields;
  bool operator==(const Journaled&) const = default;
};

void PrintTo(const Journaled& j, std::ostream* os) {
  *os << j.msg;
  for (const auto& [k, v] : j.fields) *os << " " << k << "=" << v;
}

class GapPartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<logs::Recorder> rec = logs::NewRecorder(dir_ / "logs", {});
    ASSERT_THAT(rec, IsOk());
    rec_ = *rec;
    part_ = std::make_unique<GapPart>(os_, rec_, log::Logger::ToStream(logOut_));
  }

  // The "network" events written so far, in order.
  std::vector<Journaled> events() {
    std::vector<Journaled> out;
    auto files = rec_.spool()->Files();
    EXPECT_THAT(files, IsOk());
    for (const auto& f : files.value_or(std::vector<std::filesystem::path>{})) {
      std::string text = ::brelt::testing::ReadFile(f);
      for (std::string_view line : strings::Split(text, '\n')) {
        if (line.empty()) continue;
        auto v = json::Parse(line);
        EXPECT_THAT(v, IsOk());
        const auto& o = v->as_object();
        EXPECT_EQ(o.at("kind").as_string(), "network");
        Journaled j{std::string(o.at("msg").as_string()), {}};
        if (o.contains("fields")) {
          for (const auto& [k, val] : o.at("fields").as_object()) j.fields[std::string(k)] = val.as_string().c_str();
        }
        out.push_back(std::move(j));
      }
    }
    return out;
  }

  Context ctx_ = Context::Background();
  ::brelt::testing::TempDir dir_;
  std::shared_ptr<ProbeOS> os_ = std::make_shared<ProbeOS>();
  logs::Recorder rec_;
  std::ostringstream logOut_;
  std::unique_ptr<GapPart> part_;
};

const Journaled kOpened{"открыта узкая щель Wi-Fi отеля", {{"portal", "login.hotel.example"}}};
const Journaled kLoggedIn{"вход в Wi-Fi пройден — полный замок возвращён", {}};
const Journaled kClosed{"щель Wi-Fi отеля закрыта — полный замок", {}};

TEST_F(GapPartTest, OpenThenCheckAfterLoginClosesTheGap) {
  os_->probe = std::string(kGapPortalProbe);
  Reply open = part_->handleCaptiveOpen(ctx_);
  EXPECT_EQ(open.Status, 200);
  EXPECT_EQ(body(open),
            R"({"decision":"captive","reason":"проба перенаправлена на страницу входа","portal":"login.hotel.example",)"
            R"("gap_open":true,"allowed":["192.168.1.1","203.0.113.7","203.0.113.8"]})");
  ASSERT_EQ(os_->gaps.size(), 1u);
  EXPECT_EQ(os_->gaps[0].Allowed, (std::vector<std::string>{"192.168.1.1/32", "203.0.113.7/32", "203.0.113.8/32"}));
  EXPECT_EQ(os_->gaps[0].Reason, "вход в Wi-Fi: шлюз + портал");
  EXPECT_EQ(os_->applyCalls, 0);

  // While the portal still answers, the check leaves the gap alone.
  Reply still = part_->handleCaptive(ctx_);
  EXPECT_EQ(still.Status, 200);
  EXPECT_TRUE(still.Body->GapOpen);
  EXPECT_EQ(os_->applyCalls, 0);

  os_->probe = std::string(kOpenProbe);
  Reply check = part_->handleCaptive(ctx_);
  EXPECT_EQ(check.Status, 200);
  EXPECT_EQ(body(check), R"({"decision":"open","reason":"проба вернула 204 без редиректа — сеть без портала",)"
                         R"("portal":"login.hotel.example","gap_open":false})");
  EXPECT_EQ(os_->applyCalls, 1);

  // Closed now: a further check neither re-applies the lock nor names a portal.
  EXPECT_EQ(body(part_->handleCaptive(ctx_)),
            R"({"decision":"open","reason":"проба вернула 204 без редиректа — сеть без портала","gap_open":false})");
  EXPECT_EQ(os_->applyCalls, 1);
  EXPECT_EQ(events(), (std::vector<Journaled>{kOpened, kLoggedIn}));
}

TEST_F(GapPartTest, OpenOnANetworkWithoutPortalIsRefused) {
  struct Case {
    std::string probe, decision, reason;
  } cases[] = {
      {std::string(kOpenProbe), "open", "проба вернула 204 без редиректа — сеть без портала"},
      {"CAPTIVE-ПРОБА v1 код=200\nшлюз 10.0.0.1\nпортал-ip 203.0.113.7",
       "unknown", "признаки неоднозначны (код 200) — щель не открываем (fail-closed)"},
      {"CAPTIVE-ПРОБА v1 код=302\nшлюз 10.0.0.1\nпортал-ip 203.0.113.7",
       "unknown", "признаки неоднозначны (код 302) — щель не открываем (fail-closed)"},
      {"мусор", "unknown", "проба captive неожиданного формата"},
  };
  for (const Case& c : cases) {
    os_->probe = c.probe;
    Reply r = part_->handleCaptiveOpen(ctx_);
    EXPECT_EQ(r.Status, 409) << c.probe;
    EXPECT_EQ(body(r), R"j({"error":"щель не открыта: сеть не определена как Wi-Fi с порталом (fail-closed)",)j"
                       R"("decision":")" + c.decision + R"(","reason":")" + c.reason + R"("})");
  }
  os_->probe = Fail("tasklist: нет такой программы");
  Reply failed = part_->handleCaptiveOpen(ctx_);
  EXPECT_EQ(failed.Status, 409);
  EXPECT_EQ(failed.Extra[1].second, "не удалось получить от системы");
  EXPECT_TRUE(os_->gaps.empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(GapPartTest, PortalWithPublicGatewayKeepsTheFullLock) {
  os_->probe = "CAPTIVE-ПРОБА v1 код=511\nшлюз 8.8.8.8\nпортал-ip 203.0.113.7";
  Reply r = part_->handleCaptiveOpen(ctx_);
  EXPECT_EQ(r.Status, 409);
  const std::string why = "щель: шлюз не годится (пуст, не IP, unspecified или публичный адрес)";
  EXPECT_EQ(body(r), R"j({"error":"щель не открыта: портал не удалось сузить точно — держим полный замок (fail-closed)",)j"
                     R"("reason":")" + why + R"("})");
  EXPECT_TRUE(os_->gaps.empty());
  EXPECT_EQ(events(),
            (std::vector<Journaled>{{"captive: щель НЕ сужена точно — держим полный замок", {{"why", why}}}}));
  EXPECT_FALSE(part_->handleCaptive(ctx_).Body->GapOpen);
}

TEST_F(GapPartTest, CloseWithoutGapStillReappliesTheLock) {
  Reply r = part_->handleCaptiveClose(ctx_);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(body(r), R"({"decision":"open","reason":"полный замок восстановлен","gap_open":false})");
  EXPECT_EQ(os_->applyCalls, 1);
  EXPECT_EQ(events(), (std::vector<Journaled>{kClosed}));
}

TEST_F(GapPartTest, FailingLockLeavesTheGapOpenUntilItSucceeds) {
  os_->probe = std::string(kGapPortalProbe);
  ASSERT_EQ(part_->handleCaptiveOpen(ctx_).Status, 200);

  os_->applyLock = Fail("protect.ps1 on вернул код 1: нет прав");
  os_->probe = std::string(kOpenProbe);
  Reply check = part_->handleCaptive(ctx_);
  EXPECT_EQ(check.Status, 200);
  EXPECT_TRUE(check.Body->GapOpen);
  EXPECT_NE(logOut_.str().find("captive: не удалось вернуть полный замок после входа"), std::string::npos);
  EXPECT_NE(logOut_.str().find("нет прав"), std::string::npos);

  Reply close = part_->handleCaptiveClose(ctx_);
  EXPECT_EQ(close.Status, 500);
  EXPECT_EQ(body(close), R"({"error":"вернуть полный замок не удалось"})");
  os_->probe = std::string(kGapPortalProbe);
  EXPECT_TRUE(part_->handleCaptive(ctx_).Body->GapOpen);
  EXPECT_EQ(events(), (std::vector<Journaled>{kOpened}));

  os_->applyLock = Ok();
  EXPECT_EQ(part_->handleCaptiveClose(ctx_).Status, 200);
  EXPECT_FALSE(part_->handleCaptive(ctx_).Body->GapOpen);
  EXPECT_EQ(events(), (std::vector<Journaled>{kOpened, kClosed}));
}

TEST_F(GapPartTest, CheckClosesTheGapWhenThePlatformHasNoLockOperation) {
  os_->probe = std::string(kGapPortalProbe);
  ASSERT_EQ(part_->handleCaptiveOpen(ctx_).Status, 200);
  os_->applyLock = Fail(Error::wrap("замок", oslayer::ErrNotImplemented));
  os_->probe = std::string(kOpenProbe);
  EXPECT_FALSE(part_->handleCaptive(ctx_).Body->GapOpen);
  EXPECT_EQ(events(), (std::vector<Journaled>{kOpened, kLoggedIn}));

  Reply close = part_->handleCaptiveClose(ctx_);
  EXPECT_EQ(close.Status, 501);
  EXPECT_EQ(body(close), R"j({"error":"captive: возврат замка — ОС-часть не реализована (гейт Mac/Windows)"})j");
}

TEST_F(GapPartTest, FailedOpenGapLeavesStateClosed) {
  os_->probe = std::string(kGapPortalProbe);
  os_->openGap = Fail(Error::wrap("щель", oslayer::ErrNotImplemented));
  Reply r = part_->handleCaptiveOpen(ctx_);
  EXPECT_EQ(r.Status, 501);
  EXPECT_EQ(body(r), R"j({"error":"captive: применение щели — ОС-часть не реализована (гейт Mac/Windows)"})j");

  os_->openGap = Fail("брандмауэр отказал");
  r = part_->handleCaptiveOpen(ctx_);
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(body(r), R"({"error":"щель применить не удалось"})");
  EXPECT_NE(logOut_.str().find("captive: OpenGap не удался"), std::string::npos);
  EXPECT_NE(logOut_.str().find("брандмауэр отказал"), std::string::npos);

  EXPECT_FALSE(part_->handleCaptive(ctx_).Body->GapOpen);
  EXPECT_TRUE(events().empty());
}

TEST_F(GapPartTest, OpenAgainReplacesThePortal) {
  os_->probe = std::string(kGapPortalProbe);
  ASSERT_EQ(part_->handleCaptiveOpen(ctx_).Status, 200);
  os_->probe = "CAPTIVE-ПРОБА v1 код=511\nшлюз 10.0.0.1\nпортал-ip 198.51.100.1";
  Reply again = part_->handleCaptiveOpen(ctx_);
  EXPECT_EQ(body(again), R"({"decision":"captive","reason":"HTTP 511 — требуется вход в сеть","gap_open":true,)"
                         R"("allowed":["10.0.0.1","198.51.100.1"]})");
  EXPECT_EQ(os_->gaps.size(), 2u);
  // The check names the gap's portal (now none) when the probe finds none.
  os_->probe = "CAPTIVE-ПРОБА v1 код=200";
  Reply check = part_->handleCaptive(ctx_);
  EXPECT_EQ(check.Body->Portal, "");
  EXPECT_TRUE(check.Body->GapOpen);
  EXPECT_EQ(events(), (std::vector<Journaled>{kOpened, {"открыта узкая щель Wi-Fi отеля", {{"portal", ""}}}}));
}

TEST_F(GapPartTest, PortalHostFromTheNetworkIsBounded) {
  std::string longTarget(5000, 'x');
  // A multi-byte character straddling the bound is not cut in half.
  longTarget.replace(255, 2, "ж");
  os_->probe = "CAPTIVE-ПРОБА v1 код=302\nредирект " + longTarget + "\nшлюз 10.0.0.1\nпортал-ip 198.51.100.1";
  Reply r = part_->handleCaptiveOpen(ctx_);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body->Portal, std::string(255, 'x'));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].fields.at("portal"), std::string(255, 'x'));
}

// A platform whose seam has no captive probe.
TEST(GapPartWithoutSeamTest, CheckIsUnknownAndOpenIs501) {
  GapPart part(std::make_shared<oslayer::NotImpl>("darwin"), logs::Recorder(), log::Logger::Discard());
  Reply check = part.handleCaptive(Context::Background());
  EXPECT_EQ(check.Status, 200);
  EXPECT_EQ(body(check), R"({"decision":"unknown","reason":"ОС-часть ещё не реализована на этой системе )"
                         R"j((нужен Mac/Windows)","gap_open":false})j");
  Reply open = part.handleCaptiveOpen(Context::Background());
  EXPECT_EQ(open.Status, 501);
  EXPECT_EQ(body(open), R"j({"error":"captive: ОС-часть ещё не реализована (seam; живое — гейт Mac/Windows)"})j");
}

// Whatever the probe prints, every gap handed to the seam holds one to nine
// prefixes, each a single IPv4 host (/32, dotted) or IPv6 host (/128, not
// IPv4-mapped).
TEST(GapPartPropertyTest, NoGapEverHoldsARange) {
  const std::vector<std::string> addrs = {
      "10.0.0.1", "192.168.1.1", "100.64.0.1", "169.254.0.1", "fe80::1%wlan0", "fd00::1", "::ffff:10.0.0.2",
      "::ffff:8.8.8.8", "8.8.8.8", "127.0.0.1", "::1", "0.0.0.0", "::", "224.0.0.1", "ff02::1", "2001:db8::1",
      "::ffff:0.0.0.0", "255.255.255.255", "10.0.0.0/24", "::/0", "x", ""};
  const std::vector<std::string> heads = {"CAPTIVE-ПРОБА v1 код=302", "CAPTIVE-ПРОБА v1 код=511",
                                          "CAPTIVE-ПРОБА v1 код=204", "CAPTIVE-ПРОБА v1 код=200",
                                          "CAPTIVE-ПРОБА v1 код=399", "CAPTIVE-ПРОБА v1 код=600"};
  const std::vector<std::string> redirects = {"http://p.example/", "http://[2001:db8::1]:81/", "/login", ""};
  std::mt19937 rng(20240611);
  auto pick = [&rng](const std::vector<std::string>& v) { return v[rng() % v.size()]; };

  auto os = std::make_shared<ProbeOS>();
  GapPart part(os, logs::Recorder(), log::Logger::Discard());
  int opened = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    if (rng() % 20 != 0) text += pick(heads) + "\n";
    if (rng() % 2) text += "редирект " + pick(redirects) + "\n";
    int gateways = rng() % 10 == 0 ? 2 : rng() % 6 == 0 ? 0 : 1;
    for (int g = 0; g < gateways; ++g) text += "шлюз " + pick(addrs) + "\n";
    int portals = static_cast<int>(rng() % 12);
    for (int p = 0; p < portals; ++p) text += "портал-ip " + pick(addrs) + "\n";
    if (rng() % 30 == 0) text += "лишнее\n";
    os->probe = text;
    if (part.handleCaptiveOpen(Context::Background()).Status == 200) ++opened;
  }
  for (const oslayer::GapSpec& gap : os->gaps) {
    ASSERT_GE(gap.Allowed.size(), 2u);
    ASSERT_LE(gap.Allowed.size(), 9u);
    for (const std::string& p : gap.Allowed) {
      bool v6 = p.find(':') != std::string::npos;
      EXPECT_TRUE(p.ends_with(v6 ? "/128" : "/32")) << p;
      EXPECT_EQ(p.find("ffff"), std::string::npos) << p;
      EXPECT_EQ(p.find('%'), std::string::npos) << p;
      Prefix parsed = Prefix::Parse(p);
      ASSERT_TRUE(parsed.IsValid()) << p;
      EXPECT_EQ(parsed.Bits(), parsed.Address().BitLen()) << p;
      EXPECT_FALSE(parsed.Address().IsUnspecified() || parsed.Address().IsMulticast()) << p;
    }
  }
  EXPECT_EQ(static_cast<int>(os->gaps.size()), opened);
  // The generator does reach the seam, so the loop above checked something.
  EXPECT_GT(opened, 20);
}

}  // namespace
}  // namespace brelt::captive
