/*
 * Checks the object that stands in front of the journal: it writes events through a spool, hands
 * shipping and pruning to an optional shipper, and sums both up in a status. NewRecorder builds
 * the spool first and then passes it to a factory that may supply a shipper; a default-made
 * Recorder has neither and answers with empty successes. A temporary folder holds real journal
 * files, while the fake shipper returns preset answers and counts calls, so a test can tell what
 * was forwarded.
 */
#include "logs/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/logs/test_util.h"
#include "support/support.h"

namespace brelt::logs {
namespace {

using ::brelt::testing::IsOk;

using namespace std::chrono;
using namespace std::chrono_literals;
using ::brelt::testing::TempDir;
namespace fs = std::filesystem;

using ::brelt::logs::testing::at;

// A shipper that answers what the test sets and counts the calls.
class FakeShipper : public Shipper {
 public:
  Outcome ShipPending(const Context&) override {
    ++shipCalls;
    return shipResult;
  }
  ::brelt::Status forgetMissing() override {
    ++forgetCalls;
    return forgetResult;
  }
  Instant LastShipped() override { return lastShipped; }
  Result<int64_t> PendingCount() override { return pending; }

  Outcome shipResult;
  ::brelt::Status forgetResult;
  Instant lastShipped;
  Result<int64_t> pending = 0;
  int shipCalls = 0;
  int forgetCalls = 0;
};

// Compared with is() and by its bare message, which shows that errors pass through without a
// wrapping prefix.
inline const Error kBoom{Error::Sentinel, "boom"};

TEST(RecorderTest, AbsentRecorderDoesNothingAndSucceeds) {
  Recorder rec;
  EXPECT_FALSE(rec);
  rec.RegisterSecret("whatever");
  EXPECT_TRUE(rec.Record(New("heal", "x")).has_value());
  EXPECT_TRUE(rec.Event("lock", "y").has_value());
  Outcome shipped = rec.ShipNow(Context::Background());
  EXPECT_TRUE(shipped.ok());
  EXPECT_EQ(shipped.count, 0);
  Outcome rotated = rec.Rotate(Instant::Now(), 30 * 24h);
  EXPECT_TRUE(rotated.ok());
  EXPECT_EQ(rotated.count, 0);
  EXPECT_EQ(rec.spool(), nullptr);
  auto st = rec.Status(Instant::Now());
  ASSERT_TRUE(st.has_value());
  // Zero instants are written out as year 1 and not left out of the JSON.
  EXPECT_EQ(json::Encode(*st),
            R"({"last_event":"0001-01-01T00:00:00Z","last_shipped":"0001-01-01T00:00:00Z","pending_files":0,)"
            R"("ship_configured":false,"stale":false})");
}

TEST(RecorderTest, RegistersSecretsAndRecordsThroughTheSpool) {
  TempDir dir;
  std::vector<std::string> secrets = {"abcd", "bcde", "xyz"};
  auto rec = NewRecorder(dir.path() / "j", secrets);
  ASSERT_THAT(rec, IsOk());
  ASSERT_TRUE(*rec);
  EXPECT_EQ(rec->spool()->Dir(), dir.path() / "j");
  EXPECT_EQ(rec->shipper(), nullptr);
  rec->RegisterSecret("later-secret");

  Event ev;
  ev.Time = at(2024, 7, 1, 9h);
  ev.Kind = "command";
  // abcd is cut first, which leaves no bcde to find; xyz has three bytes, below the least length
  // for a secret, so it stays; later-secret was registered after construction and is still cut.
  ev.Msg = "xabcdex xyz later-secret";
  ASSERT_TRUE(rec->Record(ev).has_value());
  EXPECT_EQ(::brelt::testing::ReadFile(dir.path() / "j" / "events-2024-07-01.jsonl"),
            "{\"time\":\"2024-07-01T09:00:00Z\",\"kind\":\"command\",\"msg\":\"x[вырезано]ex xyz [вырезано]\"}\n");

  // Event stamps the current time, so this line goes to another day's file than July 1, 2024, and
  // the spool then lists two.
  ASSERT_TRUE(rec->Event("lock", "замок переустановлен (apply-lock)").has_value());
  auto files = rec->spool()->Files();
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->size(), 2u);
}

TEST(RecorderTest, ErrorsOfSpoolAndShipperComeBackUnchanged) {
  auto noDir = NewRecorder("", {});
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().message(), "logs: каталог спула не задан");

  TempDir dir;
  std::shared_ptr<Spool> handedSpool;
  // The factory gets a finished spool before it fails, and its error becomes the result of
  // NewRecorder.
  auto failing = NewRecorder(dir.path() / "j", {}, [&](const std::shared_ptr<Spool>& spool) -> Result<std::shared_ptr<Shipper>> {
    handedSpool = spool;
    return Fail(kBoom);
  });
  ASSERT_FALSE(failing.has_value());
  EXPECT_TRUE(failing.error().is(kBoom));
  EXPECT_EQ(failing.error().message(), "boom");
  ASSERT_NE(handedSpool, nullptr);
  EXPECT_EQ(handedSpool->Dir(), dir.path() / "j");
}

class ShippingRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ship_ = std::make_shared<FakeShipper>();
    auto rec = NewRecorder(dir_.path() / "j", {},
                           [&](const std::shared_ptr<Spool>&) -> Result<std::shared_ptr<Shipper>> { return ship_; });
    ASSERT_TRUE(rec.has_value());
    // The copy still talks to ship_, so answers set on it later in a test reach rec_.
    rec_ = *rec;
  }

  TempDir dir_;
  std::shared_ptr<FakeShipper> ship_;
  Recorder rec_;
};

TEST_F(ShippingRecorderTest, ShipNowForwardsToTheShipper) {
  ship_->shipResult = Outcome{3, std::nullopt};
  Outcome out = rec_.ShipNow(Context::Background());
  EXPECT_EQ(ship_->shipCalls, 1);
  EXPECT_EQ(out.count, 3);
  EXPECT_TRUE(out.ok());
}

TEST_F(ShippingRecorderTest, RotateThenForgetsMissingAndKeepsTheCountWithItsError) {
  ::brelt::testing::WriteFile(dir_.path() / "j" / "events-2024-05-31.jsonl", "{}\n");
  ::brelt::testing::WriteFile(dir_.path() / "j" / "events-2024-06-01.jsonl", "{}\n");
  // Thirty days before July 1 is June 1, so the May 31 file is due and the June 1 file is kept:
  // count 1. The prune that follows then fails, and the outcome carries both the count and that
  // error.
  ship_->forgetResult = Fail(kBoom);
  Outcome out = rec_.Rotate(at(2024, 7, 1, 10h), 30 * 24h);
  EXPECT_EQ(ship_->forgetCalls, 1);
  EXPECT_EQ(out.count, 1);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.err->is(kBoom));
}

TEST_F(ShippingRecorderTest, FailedRotationDoesNotPrune) {
  // With the folder gone the rotation itself fails, and the shipper must then not be asked to
  // prune its records.
  fs::remove_all(dir_.path() / "j");
  Outcome out = rec_.Rotate(at(2024, 7, 1, 10h), 30 * 24h);
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(ship_->forgetCalls, 0);
}

TEST_F(ShippingRecorderTest, StatusStaleness) {
  const Instant now = at(2024, 7, 2, 12h);
  struct Case {
    const char* name;
    Instant lastShipped;
    bool stale;
  };
  // The limit is strict: exactly 26 hours is still fresh, one nanosecond more is stale. A zero
  // time, meaning no shipment yet, is stale too.
  const Case cases[] = {
      {"never shipped", Instant(), true},
      {"an hour ago", now.Add(-1h), false},
      {"exactly 26 hours ago", now.Add(-26h), false},
      {"26 hours and a nanosecond ago", now.Add(-26h - 1ns), true},
  };
  for (const Case& c : cases) {
    ship_->lastShipped = c.lastShipped;
    // Waiting files do not make the status stale by themselves: the fresh cases also have four.
    ship_->pending = 4;
    auto st = rec_.Status(now);
    ASSERT_TRUE(st.has_value()) << c.name;
    EXPECT_TRUE(st->ShipConfig) << c.name;
    EXPECT_EQ(st->Pending, 4) << c.name;
    EXPECT_EQ(st->LastShipped, c.lastShipped) << c.name;
    EXPECT_EQ(st->Stale, c.stale) << c.name;
  }
}

TEST_F(ShippingRecorderTest, StatusReportsTheNewestJournalFileAndPendingErrors) {
  ASSERT_TRUE(rec_.Event("heal", "x").has_value());
  ship_->lastShipped = Instant::Now();
  auto st = rec_.Status(Instant::Now());
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->LastEvent.IsZero());
  EXPECT_LT(Instant::Now().Sub(st->LastEvent), 1h);
  // The time comes back in the local offset, not fixed to UTC.
  EXPECT_EQ(st->LastEvent.Offset(), st->LastEvent.Local().Offset());

  // A failed count fails the whole status instead of showing zero.
  ship_->pending = Fail(kBoom);
  auto failed = rec_.Status(Instant::Now());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(kBoom));
}

TEST(RecorderTest, StatusWithoutShippingIsNeverStale) {
  TempDir dir;
  auto rec = NewRecorder(dir.path() / "j", {});
  ASSERT_TRUE(rec.has_value());
  auto st = rec->Status(at(2100, 1, 1, 0h));
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->ShipConfig);
  EXPECT_FALSE(st->Stale);
  EXPECT_EQ(st->Pending, 0);
  EXPECT_TRUE(st->LastShipped.IsZero());
  EXPECT_TRUE(st->LastEvent.IsZero());
}

TEST(StatusTest, WritesMembersInOrder) {
  Status st;
  // 10:00:05.010 UTC shown at +3 hours prints as 13:00:05.01+03:00, with the trailing zero
  // dropped; an instant without a shift prints with Z.
  st.LastEvent = Instant::FromCivil(2024y / July / 1d, 10h + 5s + 10ms).In(3h);
  st.LastShipped = Instant::FromCivil(2024y / July / 1d, 9h);
  st.Pending = 2;
  st.ShipConfig = true;
  st.Stale = false;
  EXPECT_EQ(json::Encode(st),
            R"({"last_event":"2024-07-01T13:00:05.01+03:00","last_shipped":"2024-07-01T09:00:00Z",)"
            R"("pending_files":2,"ship_configured":true,"stale":false})");
}

}  // namespace
}  // namespace brelt::logs
