/*
 * Exercises the shipper that copies journal files to a logs server. A pass compares the spool's
 * files with the sizes kept in shipped.json, hands copies of new or grown ones to the transport,
 * and on success records what was sent. The fixture joins a real spool in a temporary folder to a
 * fake transport, which keeps the names and bytes of each Send and can fail, block or append
 * midway. Later tests build their own shippers for damaged or unreadable state, and a recorder for
 * the status. Tests also read the state file, write it by hand, and put two shippers on it.
 */
#include "logs/ship.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>

#include "logs/recorder.h"
#include "unit/logs/test_util.h"
#include "platform/paths.h"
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

// Wrapped by the fake and then by the shipper; the tests still find it with is(), so the cause
// must survive the wrapping.
inline const Error ErrUnreachable{Error::Sentinel, "ssh: connect to host: Connection refused"};

// Keeps what each Send saw: the base names in order and each file's bytes at
// that moment. A hook runs inside Send, while the transfer is "in flight".
class FakeTransport : public Transport {
 public:
  // One entry for each Send. names keeps the order given, which the map, sorted by name, cannot
  // show.
  struct Sent {
    std::vector<std::string> names;
    std::map<std::string, std::string> bytes;
  };

  ::brelt::Status Send(const Context& ctx, const std::vector<fs::path>& paths) override {
    Sent s;
    for (const auto& p : paths) {
      s.names.push_back(p.filename().string());
      // Read before the hook below runs, so these are the bytes as the transfer began.
      s.bytes[p.filename().string()] = ReadFile(p);
    }
    // Noted ahead of the hooks and the failure, so a failed Send is counted too.
    sends.push_back(std::move(s));
    if (during) during();
    // onSend decides the result when set, and fail is then not looked at.
    if (onSend) return onSend(ctx);
    if (fail) return Fail(Error::wrap("logs/ssh: scp не удался", ErrUnreachable));
    return Ok();
  }

  std::vector<Sent> sends;
  std::function<void()> during;
  std::function<::brelt::Status(const Context&)> onSend;
  bool fail = false;
};

// spool_ and tr_ are kept beside ship_ so that a test can write events without a recorder and
// steer the transport after the shipper is built.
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
    // The noon time in UTC fixes which day's file gets the event, whatever the date of the run.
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
  // Lies in the same folder but does not match the journal names, so neither the count nor the
  // pass takes it.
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
  // The whole file is compared: two-space indent, names in order, a newline at the end. Doubled
  // braces are literal ones for fmt.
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

  // A pass without work leaves the state file as it was, last_shipped included, so that time means
  // the last real transfer and not the last try.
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
  // The unit of sending is the file: the second copy holds both b and c, not just the new line.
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
  // Nothing is recorded on failure; the same file stays pending, and the later pass takes it along
  // with the new one: count 2.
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
  // Taken before the pass for comparison: the copy sent and the recorded size must both match it,
  // though the journal file has grown by then.
  const std::string sentFirst = ReadFile(journal("2025-03-01"));
  tr_->during = [&] { append("2025-03-01", "during"); };
  ASSERT_TRUE(ship_->ShipPending(Context::Background()).ok());
  // Left in place, the hook would append again in the second pass and the last count would be 1,
  // not 0.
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
  // Removed by hand, as a rotation would do; without the clean-up its entry would stay in the
  // state.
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
  // Built before the first pass, when there was no state, so the zero below comes from reading the
  // file again and not from what it knew at the start.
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
  // This shipper sent just the first file itself, yet after the clean-up the entry written by the
  // other one must still be there.
  ASSERT_THAT(ship_->forgetMissing(), IsOk());
  EXPECT_THAT(state(), ::testing::HasSubstr("events-2025-03-01.jsonl"));
  EXPECT_THAT(state(), ::testing::HasSubstr("events-2025-03-02.jsonl"));
}

// A status read asked while a transfer is held in flight answers at once,
// from the state the pass found; once the pass ends it sees the files as
// shipped.
TEST_F(ShipperTest, StatusAnswersAtOnceWhileATransferIsHeld) {
  using testing::Hold;
  append("2025-03-01", "a");
  ASSERT_TRUE(ship_->ShipPending(Context::Background()).ok());
  const Instant before = ship_->LastShipped();
  append("2025-03-02", "b");
  Hold hold;
  tr_->during = [&] { hold.enter(); };
  // A thread of its own is needed: a deferred task would start only at get(), and awaitInFlight
  // would wait for a transfer that never begins.
  auto pass = std::async(std::launch::async, [&] { return ship_->ShipPending(Context::Background()); });
  hold.awaitInFlight();
  // A way out if the status calls block: the hold opens by itself after 60 seconds and the test
  // fails instead of hanging. True means the test's own release came first.
  auto letGo = std::async(std::launch::async, [&] { return hold.releaseAfter(std::chrono::seconds(60)); });

  EXPECT_EQ(ship_->PendingCount(), 1);
  EXPECT_EQ(ship_->LastShipped(), before);
  hold.release();
  EXPECT_TRUE(letGo.get()) << "the status waited for the transfer";
  EXPECT_TRUE(pass.get().ok());
  EXPECT_EQ(ship_->PendingCount(), 0);
  // Equal is allowed, since both passes may fall on the same clock reading.
  EXPECT_TRUE(before.Before(ship_->LastShipped()) || before == ship_->LastShipped());
}

// A pass runs under the caller's context and a deadline of its own; a pass
// cut short, by the stop or by that deadline, records nothing: the files
// stay pending and the state file is not touched.
TEST_F(ShipperTest, APassIsBoundedAndACutShortOneRecordsNothing) {
  append("2025-03-01", "a");
  struct Seen {
    std::optional<Context::Clock::time_point> deadline;
    bool stopped = false;
  } seen;
  CancelSource stop;
  // The pass starts somewhere between this reading and endedAfter, so its deadline must lie
  // between the two, each with kShipPassDeadline added.
  const auto startedBefore = Context::Clock::now();
  tr_->onSend = [&](const Context& ctx) -> ::brelt::Status {
    seen.deadline = ctx.deadline();
    // Cancelling the caller's source from inside the transfer shows that ctx, though it has a
    // deadline of its own, still follows the caller.
    stop.cancel();
    seen.stopped = ctx.done();
    // ctx.err() is the cancel error by now, and it must still be recognisable in the outcome of
    // the pass.
    return Fail(Error::wrap("logs/ssh: scp не удался", ctx.err()));
  };
  Outcome out = ship_->ShipPending(stop.context());
  const auto endedAfter = Context::Clock::now();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.err->is(ErrCanceled));
  ASSERT_TRUE(seen.deadline.has_value());
  EXPECT_GE(*seen.deadline, startedBefore + kShipPassDeadline);
  EXPECT_LE(*seen.deadline, endedAfter + kShipPassDeadline);
  EXPECT_TRUE(seen.stopped) << "the caller's stop reaches the transfer";
  EXPECT_FALSE(fs::exists(dir_ / "shipped.json"));
  EXPECT_TRUE(ship_->LastShipped().IsZero());
  EXPECT_EQ(ship_->PendingCount(), 1);
  EXPECT_FALSE(fs::exists(dir_ / ".outgoing"));
}

TEST(NewShipperTest, OnlyAMissingSpoolOrTransportFailsTheStart) {
  TempDir dir;
  auto spool = NewSpool(dir.path(), std::make_shared<Redactor>());
  ASSERT_THAT(spool, IsOk());
  auto tr = std::make_shared<FakeTransport>();
  EXPECT_THAT(NewShipper(nullptr, tr), FailsWithMessage("logs: Shipper требует и спул, и транспорт"));
  EXPECT_THAT(NewShipper(*spool, nullptr), FailsWithMessage("logs: Shipper требует и спул, и транспорт"));

  // A null sent does not prevent the time from being read. 10:00 at +03:00 comes back as 07:00Z,
  // so the offset is not kept.
  WriteFile(dir / "shipped.json", "{\"sent\": null, \"last_shipped\": \"2025-03-01T10:00:00+03:00\"}");
  auto ship = NewShipper(*spool, tr);
  ASSERT_THAT(ship, IsOk());
  EXPECT_EQ((*ship)->LastShipped().String(), "2025-03-01T07:00:00Z");
}

// A damaged state never stops the service: the first pass sets it aside
// beside itself, says so in the log and the journal with the file's name,
// and sends every journal file again.
TEST(NewShipperTest, DamagedStateIsSetAsideAndShippingStartsAfresh) {
  // Four kinds of damage: JSON cut off, an array where an object is due, a negative size, and a
  // time that does not parse.
  const char* damaged[] = {
      "{\"sent\": {\"events-2025-03-01.jsonl\": ",
      "[]",
      "{\"sent\": {\"events-2025-03-01.jsonl\": -1}}",
      "{\"sent\": {}, \"last_shipped\": \"вчера\"}",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    TempDir dir;
    auto spool = NewSpool(dir.path(), std::make_shared<Redactor>());
    ASSERT_THAT(spool, IsOk());
    Event ev = New("heal", "a");
    ev.Time = Instant::Parse("2025-03-01T12:00:00Z").value();
    ASSERT_THAT((*spool)->Append(ev), IsOk());
    WriteFile(dir / "shipped.json", text);
    auto tr = std::make_shared<FakeTransport>();
    std::ostringstream logged;
    auto ship = NewShipper(*spool, tr, log::Logger::ToStream(logged));
    ASSERT_THAT(ship, IsOk());
    EXPECT_EQ(logged.str(), "") << "nothing is touched before the pass holds the state's lock";

    Outcome out = (*ship)->ShipPending(Context::Background());
    ASSERT_TRUE(out.ok()) << out.err->message();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("shipped.json.damaged-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), text);
    const std::string name = aside[0].filename().string();

    // The old file and today's, which holds the note about the state.
    ASSERT_EQ(tr->sends.size(), 1u);
    // The note is written to the journal before the files are gathered, so today's file goes out
    // in this same pass. Its name depends on the day of the run, hence the prefix match.
    EXPECT_THAT(tr->sends[0].names, ElementsAre("events-2025-03-01.jsonl", ::testing::StartsWith("events-")));
    // Zero shows that nothing was added to the journal after the copies were made.
    EXPECT_EQ((*ship)->PendingCount(), 0);
    EXPECT_THAT(ReadFile(dir / "shipped.json"), ::testing::HasSubstr("\"events-2025-03-01.jsonl\": "));

    const std::string log = logged.str();
    // The log names the file by its full path, the journal note below by its base name alone.
    EXPECT_THAT(log, ::testing::HasSubstr(
                         " level=WARN msg=\"журнал: состояние досыла повреждено, файл отложен в сторону, досыл начат "
                         "заново\" file=" + platform::PathToUtf8(aside[0]) + " err=\"logs: состояние досыла повреждено: "));
    // The note lies in the file of the current day, so the files are joined and searched as one
    // text.
    std::string journal;
    auto files = (*spool)->Files();
    ASSERT_THAT(files, IsOk());
    for (const fs::path& f : *files) journal += ReadFile(f);
    EXPECT_THAT(journal, ::testing::HasSubstr(
                             "\"kind\":\"error\",\"msg\":\"журнал: состояние досыла повреждено, файл отложен в сторону, "
                             "досыл начат заново\",\"fields\":{\"file\":\"" + name +
                             "\",\"reason\":\"logs: состояние досыла повреждено: "));
  }
}

#ifndef _WIN32
// A state that cannot be read at all (here: a folder in its place) does not
// stop the start either; it is reported, and each pass is deferred until it
// can be read.
TEST(NewShipperTest, UnreadableStateIsReportedAndDefersEveryPass) {
  TempDir dir;
  auto spool = NewSpool(dir.path(), std::make_shared<Redactor>());
  ASSERT_THAT(spool, IsOk());
  ASSERT_THAT((*spool)->Append(New("heal", "a")), IsOk());
  // Reading a folder as a file fails, unlike damaged text, which can be read and then judged.
  fs::create_directory(dir / "shipped.json");
  auto tr = std::make_shared<FakeTransport>();
  std::ostringstream logged;
  auto ship = NewShipper(*spool, tr, log::Logger::ToStream(logged));
  ASSERT_THAT(ship, IsOk());
  // Reported by NewShipper itself, before any pass, while damaged text is met with silence at that
  // point.
  EXPECT_THAT(logged.str(), ::testing::HasSubstr(
                                "level=WARN msg=\"журнал: состояние досыла не прочитано, досыл отложен до его починки\" "
                                "file=" + platform::PathToUtf8(dir / "shipped.json") + " err=\"logs: чтение состояния досыла: "));
  Outcome out = (*ship)->ShipPending(Context::Background());
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.err->message(), ::testing::StartsWith("logs: чтение состояния досыла: "));
  EXPECT_TRUE(tr->sends.empty());
  // What could not be read is left in place, not set aside.
  EXPECT_TRUE(fs::is_directory(dir / "shipped.json"));
}
#endif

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

  // Written after the shipper was built, so Status has to read the file again to see this time.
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

  // Without a factory there is no shipper, so having shipped nothing does not count as stale here,
  // unlike in the first check above.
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
