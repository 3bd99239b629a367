/*
 * Checks how the state of a journal recorder turns into the logs-status reply: the code, the JSON
 * body and what is logged. The handler is called without a journal, with one whose folder then
 * disappears, and during a shipping pass stuck in Send. For the last case a Hold is shared by the
 * transport and the test: the pass enters it on another thread, the test waits for that, asks for
 * the status and then lets the pass finish.
 */
#include "logs/status_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "logs/ship.h"
#include "unit/logs/test_util.h"

#include "support/support.h"

namespace brelt::logs {
namespace {

using ::brelt::testing::IsOk;
using ::brelt::testing::TempDir;

TEST(LogsStatusRouteTest, AbsentJournalAnswersTheEmptyStatus) {
  std::ostringstream logged;
  StatusReply r = handleLogsStatus(Recorder(), Instant::Now(), log::Logger::ToStream(logged));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(json::Encode(r),
            R"({"last_event":"0001-01-01T00:00:00Z","last_shipped":"0001-01-01T00:00:00Z","pending_files":0,)"
            R"("ship_configured":false,"stale":false})");
  EXPECT_EQ(logged.str(), "");
}

TEST(LogsStatusRouteTest, JournalStatusOr502WithoutTheCause) {
  TempDir dir;
  auto rec = NewRecorder(dir / "logs", {});
  ASSERT_THAT(rec, IsOk());
  ASSERT_THAT(rec->Event("heal", "x"), IsOk());
  std::ostringstream logged;
  const auto logger = log::Logger::ToStream(logged);

  StatusReply ok = handleLogsStatus(*rec, Instant::Now(), logger);
  EXPECT_EQ(ok.Status, 200);
  ASSERT_TRUE(ok.Body.has_value());
  EXPECT_FALSE(ok.Body->LastEvent.IsZero());
  // One file exists, yet none is pending because no shipper is configured.
  EXPECT_THAT(json::Encode(ok), ::testing::EndsWith(R"("pending_files":0,"ship_configured":false,"stale":false})"));

  std::filesystem::remove_all(dir / "logs");  // the listing now fails
  StatusReply bad = handleLogsStatus(*rec, Instant::Now(), logger);
  EXPECT_EQ(bad.Status, 502);
  EXPECT_EQ(json::Encode(bad), R"({"error":"метрика журнала недоступна"})");
  const std::string lines = logged.str();
  // The log line ends right after the message, so the cause is left out of the log as well as the
  // reply.
  EXPECT_THAT(lines, ::testing::EndsWith(" level=WARN msg=\"метрика журнала недоступна\"\n"));
  // Both calls log to this stream, so a single line also shows that the successful one logged
  // nothing.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

// A transport that waits inside Send until the test lets it go.
class HeldTransport : public Transport {
 public:
  explicit HeldTransport(testing::Hold& hold) : hold_(hold) {}
  ::brelt::Status Send(const Context&, const std::vector<std::filesystem::path>&) override {
    hold_.enter();
    return Ok();
  }

 private:
  // Held by reference, so the Hold must outlive the transport; the test below declares it before
  // the recorder for that reason.
  testing::Hold& hold_;
};

// logs-status answers at once from the last recorded state while a
// shipping pass is held in flight against a server that does not answer.
TEST(LogsStatusRouteTest, AnswersWhileAShippingPassIsHeldInFlight) {
  TempDir dir;
  testing::Hold hold;
  auto rec = NewRecorder(dir / "logs", {}, [&](const std::shared_ptr<Spool>& spool) {
    return NewShipper(spool, std::make_shared<HeldTransport>(hold), log::Logger::Discard());
  });
  ASSERT_THAT(rec, IsOk());
  ASSERT_THAT(rec->Event("heal", "x"), IsOk());
  // The async policy is required: a deferred pass would not start until get(), and awaitInFlight()
  // would wait forever.
  auto pass = std::async(std::launch::async, [&] { return rec->ShipNow(Context::Background()); });
  hold.awaitInFlight();
  auto letGo = std::async(std::launch::async, [&] { return hold.releaseAfter(std::chrono::seconds(60)); });

  std::ostringstream logged;
  StatusReply during = handleLogsStatus(*rec, Instant::Now(), log::Logger::ToStream(logged));
  // Released before letGo.get(), which would otherwise sit out the full 60 seconds and return
  // false.
  hold.release();
  EXPECT_TRUE(letGo.get()) << "logs-status waited for the shipping pass";
  EXPECT_EQ(during.Status, 200);
  // The held pass has recorded nothing yet: last_shipped is still zero and the file counts as
  // pending.
  EXPECT_THAT(json::Encode(during), ::testing::EndsWith(
                                        R"("last_shipped":"0001-01-01T00:00:00Z","pending_files":1,"ship_configured":true,"stale":true})"));

  Outcome shipped = pass.get();
  EXPECT_TRUE(shipped.ok());
  EXPECT_EQ(shipped.count, 1);
  StatusReply after = handleLogsStatus(*rec, Instant::Now(), log::Logger::ToStream(logged));
  EXPECT_THAT(json::Encode(after), ::testing::EndsWith(R"("pending_files":0,"ship_configured":true,"stale":false})"));
  EXPECT_EQ(logged.str(), "");
}

}  // namespace
}  // namespace brelt::logs
