#include "logs/status_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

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
  EXPECT_THAT(json::Encode(ok), ::testing::EndsWith(R"("pending_files":0,"ship_configured":false,"stale":false})"));

  std::filesystem::remove_all(dir / "logs");  // the listing now fails
  StatusReply bad = handleLogsStatus(*rec, Instant::Now(), logger);
  EXPECT_EQ(bad.Status, 502);
  EXPECT_EQ(json::Encode(bad), R"({"error":"метрика журнала недоступна"})");
  const std::string lines = logged.str();
  EXPECT_THAT(lines, ::testing::EndsWith(" level=WARN msg=\"метрика журнала недоступна\"\n"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

}  // namespace
}  // namespace brelt::logs
