#include "logs/ship.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "logs/recorder.h"
#include "support/support.h"

namespace brelt::logs {
namespace {

using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::FailsWithSubstr;
using ::brelt::testing::IsOk;
using ::brelt::testing::ReadFile;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::Pair;
namespace fs = std::filesystem;

inline const Error ErrUnreachable{Error::Sentinel, "ssh: connect to host: Connection refused"};

// Keeps what each Send saw: the base names in order and each file's bytes at
// that moment. A hook runs inside Send, while the transfer is "in flight".
class FakeTransport : public Transport {
 public:
  struct Sent {
    std::vector<std::string> names;
    std::map<std::string, std::string> bytes;
  };

  ::brelt::Status Send(const Context&, const std::vector<fs::path>& paths) override {
    Sent s;
    for (const auto& p : paths) {
      s.names.push_back(p.filename().string());
      s.bytes[p.filename().string()] = ReadFile(p);
    }
    sends.push_back(std::move(s));
    if (during) during();
    if (fail) return Fail(Error::wrap("logs/ssh: scp не удался", ErrUnreachable));
    return Ok();
  }

  std::vector<Sent> sends;
  std::function<void()> during;
  bool fail = false;
};

class ShipperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    red_ = std::make_shared<Redactor>();
    auto spool = NewSpool(dir_.path(), red_);
    ASSERT_THAT(spool, IsOk());
    spool_ = *spool;
    tr_ = std::make_shared<FakeTransport>();
    auto ship = NewShipper(spool_, tr_);
    ASSERT_THAT(ship, IsOk());
    ship_ = *ship;
  }

  fs::path journal(std::string_view date) const { return dir_ / ("events-" + std::string(date) + ".jsonl"); }
  void append(std::string_view date, std::string_view msg) {
    auto t = Instant::Parse(std::string(date) + "T12:00:00Z");
    ASSERT_THAT(t, IsOk());
    Event ev = New("heal", std::string(msg));
    ev.Time = *t;
    ASSERT_THAT(spool_->Append(ev), IsOk());
  }
  std::string state() const { return ReadFile(dir_ / "shipped.json"); }

  TempDir dir_;
  std::shared_ptr<Redactor> red_;
  std::shared_ptr<Spool> spool_;
  std::shared_ptr<FakeTransport> tr_;
  std::shared_ptr<Shipper> ship_;
};

TEST_F(ShipperTest, FirstPassSendsEveryFileInDateOrderAndRecordsTheirSizes) {
  append("2025-03-02", "b");
  append("2025-03-01", "a");
  append("2025-03-03", "c");
  WriteFile(dir_ / "notes.txt", "not a journal file");
  ASSERT_EQ(ship_->PendingCount(), 3);

  Instant before = Instant::Now();
  Outcome out = ship_->ShipPending(Context::Background());
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(out.count, 3);
  ASSERT_EQ(tr_->sends.size(), 1u);
  EXPECT_THAT(tr_->sends[0].names,
              ElementsAre("events-2025-03-01.jsonl", "events-2025-03-02.jsonl", "events-2025-03-03.jsonl"));
  for (const auto& [name, bytes] : tr_->sends[0].bytes) EXPECT_EQ(bytes, ReadFile(dir_ / name)) << name;

  Instant shipped = ship_->LastShipped();
  EXPECT_FALSE(shipped.Before(before));
  const auto size = [&](std::string_view d) { return fs::file_size(journal(d)); };
  EXPECT_EQ(state(), fmt::format("{{\n  \"sent\": {{\n    \"events-2025-03-01.jsonl\": {},\n"
                                 "    \"events-2025-03-02.jsonl\": {},\n    \"events-2025-03-03.jsonl\": {}\n  }},\n"
                                 "  \"last_shipped\": \"{}\"\n}}\n",
                                 size("2025-03-01"), size("2025-03-02"), size("2025-03-03"), shipped.String()));
  EXPECT_EQ(ship_->PendingCount(), 0);
  EXPECT_FALSE(fs::exists(dir_ / ".outgoing")) << "the pass's copies are gone";
}

TEST_F(ShipperTest, NothingNewSendsNothingAndKeepsLastShipped) {
  append("2025-03-01", "a");
  ASSERT_TRUE(ship_->ShipPending(Context::Background()).ok());
  const std::string saved = state();
  const Instant shipped = ship_->LastShipped();

  Outcome out = ship_->ShipPending(Context::Background());
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.count, 0);
  EXPECT_EQ(tr_->sends.size(), 1u);
  EXPECT_EQ(ship_->LastShipped(), shipped);
  EXPECT_EQ(state(), saved);
}

TEST_F(ShipperTest, OneNewEventSendsOnlyItsFileWhole) {
  append("2025-03-01", "a");
  append("2025-03-02", "b");
  ASSERT_TRUE(ship_->ShipPending(Context::Background()).ok());
  append("2025-03-02", "c");
  Outcome out = ship_->ShipPending(Context::Background());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.count, 1);
  ASSERT_EQ(tr_->sends.size(), 2u);
  EXPECT_THAT(tr_->sends[1].names, ElementsAre("events-2025-03-02.jsonl"));
  EXPECT_EQ(tr_->sends[1].bytes["events-2025-03-02.jsonl"], ReadFile(journal("2025-03-02")));
}

TEST_F(ShipperTest, FailedSendIsDeferredAndChangesNothing) {
  append("2025-03-01", "a");
  tr_->fail = true;
  Outcome out = ship_->ShipPending(Context::Background());
  EXPECT_EQ(out.count, 0);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.err->is(ErrUnreachable));
  EXPECT_EQ(out.err->message(),
            "logs: досыл не удался (сервер недоступен?), копим дальше: logs/ssh: scp не удался: "
            "ssh: connect to host: Connection refused");
  EXPECT_FALSE(fs::exists(dir_ / "shipped.json"));
  EXPECT_TRUE(ship_->LastShipped().IsZero());
  EXPECT_EQ(ship_->PendingCount(), 1);

  append("2025-03-02", "b");
  tr_->fail = false;
  out = ship_->ShipPending(Context::Background());
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.count, 2);
  EXPECT_EQ(ship_->PendingCount(), 0);
}

// The size recorded is that of the bytes sent: an event appended while the
// transfer runs is not counted as shipped and goes out with the next pass.
TEST_F(ShipperTest, EventsAppendedDuringATransferGoWithTheNextPass) {
  append("2025-03-01", "before");
  const std::string sentFirst = ReadFile(journal("2025-03-01"));
  tr_->during = [&] { append("2025-03-01", "during"); };
  ASSERT_TRUE(ship_->ShipPending(Context::Background()).ok());
  tr_->during = nullptr;
  EXPECT_EQ(tr_->sends[0].bytes["events-2025-03-01.jsonl"], sentFirst);
  EXPECT_THAT(state(), ::testing::HasSubstr(fmt::format("\"events-2025-03-01.jsonl\": {}", sentFirst.size())));
  EXPECT_EQ(ship_->PendingCount(), 1);

  ASSERT_TRUE(ship_->ShipPending(Context::Background()).ok());
  ASSERT_EQ(tr_->sends.size(), 2u);
  EXPECT_EQ(tr_->sends[1].bytes["events-2025-03-01.jsonl"], ReadFile(journal("2025-03-01")));
  EXPECT_THAT(tr_->sends[1].bytes["events-2025-03-01.jsonl"], ::testing::HasSubstr("during"));
  EXPECT_EQ(ship_->PendingCount(), 0);
}

TEST_F(ShipperTest, ForgetMissingDropsRotatedFiles) {
  append("2025-03-01", "a");
  append("2025-03-02", "b");
  ASSERT_TRUE(ship_->ShipPending(Context::Background()).ok());
  fs::remove(journal("2025-03-01"));
  ASSERT_THAT(ship_->forgetMissing(), IsOk());
  EXPECT_THAT(state(), ::testing::Not(::testing::HasSubstr("events-2025-03-01.jsonl")));
  EXPECT_THAT(state(), ::testing::HasSubstr("events-2025-03-02.jsonl"));
}

// Two processes of one user share the journal folder: each pass re-reads the
// state under the file lock, so what one sent the other neither sends again
// nor erases when it saves.
TEST_F(ShipperTest, TwoShippersOnOneFolderMergeTheirState) {
  auto otherTr = std::make_shared<FakeTransport>();
  auto other = NewShipper(spool_, otherTr);
  ASSERT_THAT(other, IsOk());

  append("2025-03-01", "a");
  ASSERT_TRUE(ship_->ShipPending(Context::Background()).ok());
  EXPECT_EQ((*other)->PendingCount(), 0);
  EXPECT_EQ((*other)->LastShipped(), ship_->LastShipped());

  append("2025-03-02", "b");
  Outcome out = (*other)->ShipPending(Context::Background());
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(otherTr->sends.size(), 1u);
  EXPECT_THAT(otherTr->sends[0].names, ElementsAre("events-2025-03-02.jsonl"));

  EXPECT_EQ(ship_->ShipPending(Context::Background()).count, 0);
  EXPECT_EQ(tr_->sends.size(), 1u);
  ASSERT_THAT(ship_->forgetMissing(), IsOk());
  EXPECT_THAT(state(), ::testing::HasSubstr("events-2025-03-01.jsonl"));
  EXPECT_THAT(state(), ::testing::HasSubstr("events-2025-03-02.jsonl"));
}

// A status read asked during a transfer answers after the pass has ended:
// it then sees the files as shipped.
TEST_F(ShipperTest, StatusReadDuringATransferWaitsForIt) {
  append("2025-03-01", "a");
  std::mutex mu;
  std::condition_variable cv;
  bool inFlight = false, release = false;
  tr_->during = [&] {
    std::unique_lock lk(mu);
    inFlight = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  auto pass = std::async(std::launch::async, [&] { return ship_->ShipPending(Context::Background()); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inFlight; });
  }
  auto status = std::async(std::launch::async, [&] { return ship_->PendingCount(); });
  EXPECT_EQ(status.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(pass.get().ok());
  EXPECT_EQ(status.get(), 0);
}

TEST(NewShipperTest, StateFileProblemsFailTheStart) {
  TempDir dir;
  auto spool = NewSpool(dir.path(), std::make_shared<Redactor>());
  ASSERT_THAT(spool, IsOk());
  auto tr = std::make_shared<FakeTransport>();
  EXPECT_THAT(NewShipper(nullptr, tr), FailsWithMessage("logs: Shipper требует и спул, и транспорт"));
  EXPECT_THAT(NewShipper(*spool, nullptr), FailsWithMessage("logs: Shipper требует и спул, и транспорт"));

  struct Case {
    const char* text;
    const char* wantPrefix;
  };
  const Case cases[] = {
      {"{\"sent\": {\"events-2025-03-01.jsonl\": ", "logs: состояние досыла повреждено: "},
      {"[]", "logs: состояние досыла повреждено: "},
      {"{\"sent\": {\"events-2025-03-01.jsonl\": -1}}", "logs: состояние досыла повреждено: "},
      {"{\"sent\": {}, \"last_shipped\": \"вчера\"}", "logs: состояние досыла повреждено: "},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "shipped.json", c.text);
    EXPECT_THAT(NewShipper(*spool, tr), FailsWithSubstr(c.wantPrefix)) << c.text;
  }
#ifndef _WIN32
  fs::remove(dir / "shipped.json");
  fs::create_directory(dir / "shipped.json");
  EXPECT_THAT(NewShipper(*spool, tr), FailsWithSubstr("logs: чтение состояния досыла: "));
  fs::remove(dir / "shipped.json");
#endif

  WriteFile(dir / "shipped.json", "{\"sent\": null, \"last_shipped\": \"2025-03-01T10:00:00+03:00\"}");
  auto ship = NewShipper(*spool, tr);
  ASSERT_THAT(ship, IsOk());
  EXPECT_EQ((*ship)->LastShipped().String(), "2025-03-01T07:00:00Z");
}

TEST(ShipStatusTest, StaleBeforeTheFirstShipmentAndAfterMoreThan26Hours) {
  TempDir dir;
  auto tr = std::make_shared<FakeTransport>();
  auto rec = NewRecorder(dir.path(), {}, [&](const std::shared_ptr<Spool>& spool) { return NewShipper(spool, tr); });
  ASSERT_THAT(rec, IsOk());
  auto shipped = Instant::Parse("2025-03-01T10:00:00Z");
  ASSERT_THAT(shipped, IsOk());

  auto st = rec->Status(*shipped);
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(st->ShipConfig);
  EXPECT_TRUE(st->Stale) << "nothing shipped yet";

  WriteFile(dir / "shipped.json", "{\"sent\": {}, \"last_shipped\": \"2025-03-01T10:00:00Z\"}");
  struct Case {
    std::chrono::nanoseconds after;
    bool stale;
  };
  const Case cases[] = {{std::chrono::hours(1), false},
                        {std::chrono::hours(26), false},
                        {std::chrono::hours(26) + std::chrono::nanoseconds(1), true}};
  for (const Case& c : cases) {
    st = rec->Status(shipped->Add(c.after));
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(st->LastShipped, *shipped);
    EXPECT_EQ(st->Stale, c.stale) << c.after.count();
  }

  auto local = NewRecorder(dir / "plain", {});
  ASSERT_THAT(local, IsOk());
  st = local->Status(*shipped);
  ASSERT_THAT(st, IsOk());
  EXPECT_FALSE(st->ShipConfig);
  EXPECT_FALSE(st->Stale);
  EXPECT_EQ(st->Pending, 0);
}

}  // namespace
}  // namespace brelt::logs
