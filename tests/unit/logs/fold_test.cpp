#include "logs/fold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "logs/build.h"
#include "logs/recorder.h"
#include "support/support.h"
#include "unit/logs/test_util.h"

namespace brelt::logs {
namespace {

using namespace std::chrono_literals;
using ::brelt::testing::IsOk;
using ::brelt::testing::TempDir;
using ::testing::ElementsAreArray;

// Time moves only when the test (or a loop's wait) moves it; `stop` is
// cancelled at the `stopAtSleep`-th wait.
class HandClock : public TickerClock {
 public:
  TimePoint now() override { return t; }
  bool sleepUntil(const Context& ctx, TimePoint at) override {
    if (at > t) t = at;
    if (stop != nullptr && ++sleeps == stopAtSleep) stop->cancel();
    return !ctx.done();
  }
  TimePoint t{};
  CancelSource* stop = nullptr;
  int stopAtSleep = 0;
  int sleeps = 0;
};

const Instant kStart = testing::at(2025, 3, 1, 10h);

Event refusal(char op, std::chrono::milliseconds at) {
  Event ev = New("command", "команда отклонена")
                 .With("op", std::string(1, op))
                 .With("reason", "команда: подпись отсутствует");
  ev.Time = kStart.Add(at);
  return ev;
}

// "A" for a line of its own, "A×3" for a folded one, "+3" for the surplus.
std::string describe(const Event& ev) {
  auto count = ev.Fields.find(std::string(kFoldCountKey));
  if (ev.Fields.contains(std::string(kFoldSurplusKey))) return "+" + count->second;
  std::string out = ev.Fields.at("op");
  if (count != ev.Fields.end()) out += "×" + count->second;
  return out;
}

int64_t countOf(const Event& ev) {
  auto count = ev.Fields.find(std::string(kFoldCountKey));
  return count == ev.Fields.end() ? 1 : std::stoll(count->second);
}

// One step of a case: at `at`, a refusal whose op is `what`, or '.' for
// FlushDue, or '!' for FlushAll.
struct Step {
  std::chrono::milliseconds at;
  char what;
};

std::vector<Step> distinctThenRepeat(int distinct) {
  std::vector<Step> steps;
  for (int i = 0; i < distinct; ++i) steps.push_back({std::chrono::milliseconds(i), static_cast<char>('A' + i)});
  steps.push_back({100ms, 'A'});
  steps.push_back({60s, '.'});
  return steps;
}

std::vector<std::string> plainAtoT() {
  std::vector<std::string> out;
  for (char c = 'A'; c < 'A' + static_cast<char>(kFoldDistinct); ++c) out.emplace_back(1, c);
  return out;
}

TEST(FolderTest, RepeatsWithinAWindowBecomeOneLineWithTheirCount) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  std::vector<std::string> surplus = plainAtoT();
  surplus.insert(surplus.end(), {"A×1", "+3"});
  const Case cases[] = {
      {"the same refusal repeated",
       {{0s, 'A'}, {1s, 'A'}, {2s, 'A'}, {59s, '.'}, {60s, '.'}},
       {"A", "A×2"}},
      {"different refusals: each written at once, the repeats of each counted apart",
       {{0s, 'A'}, {1s, 'B'}, {2s, 'A'}, {3s, 'C'}, {4s, 'B'}, {5s, 'B'}, {60s, '.'}},
       {"A", "B", "C", "A×1", "B×2"}},
      {"window boundary: the last moment inside folds, the first outside opens a new window",
       {{0s, 'A'}, {59999ms, 'A'}, {60s, 'A'}, {61s, 'A'}, {119999ms, '.'}, {120s, '.'}},
       {"A", "A×1", "A", "A×1"}},
      {"a window with no repeats writes nothing at its end",
       {{0s, 'A'}, {1s, 'B'}, {60s, '.'}, {61s, 'A'}},
       {"A", "B", "A"}},
      {"flushed at the stop, mid-window; the next refusal opens a new window",
       {{0s, 'A'}, {1s, 'A'}, {2s, 'A'}, {3s, '!'}, {4s, 'A'}, {5s, 'A'}, {6s, '!'}},
       {"A", "A×2", "A", "A×1"}},
      {"different refusals beyond the window's budget are counted together",
       distinctThenRepeat(static_cast<int>(kFoldDistinct) + 3), surplus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandClock clock;
    std::vector<Event> written;
    Folder fold(
        [&](const Event& ev) {
          written.push_back(ev);
          return Ok();
        },
        clock);
    int added = 0;
    for (const Step& s : c.steps) {
      clock.t = TickerClock::TimePoint{} + s.at;
      if (s.what == '.') {
        ASSERT_THAT(fold.FlushDue(), IsOk());
      } else if (s.what == '!') {
        ASSERT_THAT(fold.FlushAll(), IsOk());
      } else {
        ASSERT_THAT(fold.Add(refusal(s.what, s.at)), IsOk());
        ++added;
      }
    }
    ASSERT_THAT(fold.FlushAll(), IsOk());
    std::vector<std::string> got;
    int64_t counted = 0;
    for (const Event& ev : written) {
      got.push_back(describe(ev));
      counted += countOf(ev);
    }
    EXPECT_THAT(got, ElementsAreArray(c.want));
    EXPECT_EQ(counted, added) << "every refusal is counted exactly once";
  }
}

// A folded line is the refusal itself (kind, message, every field) with
// its count, at the time of its last repeat; the surplus line keeps the kind
// and message and says that different refusals were folded.
TEST(FolderTest, FoldedLinesKeepTheEventAndTakeTheLastRepeatsTime) {
  HandClock clock;
  std::vector<Event> written;
  Folder fold(
      [&](const Event& ev) {
        written.push_back(ev);
        return Ok();
      },
      clock);
  for (size_t i = 0; i <= kFoldDistinct; ++i) {
    clock.t = TickerClock::TimePoint{} + std::chrono::seconds(i);
    ASSERT_THAT(fold.Add(refusal(static_cast<char>('A' + i), std::chrono::seconds(i))), IsOk());
  }
  ASSERT_THAT(fold.Add(refusal('A', 30s)), IsOk());
  ASSERT_THAT(fold.Add(refusal('A', 40s)), IsOk());
  EXPECT_EQ(fold.NextDue(), TickerClock::TimePoint{} + 60s);
  clock.t = TickerClock::TimePoint{} + 60s;
  ASSERT_THAT(fold.FlushDue(), IsOk());
  EXPECT_EQ(fold.NextDue(), std::nullopt);

  ASSERT_EQ(written.size(), kFoldDistinct + 2);
  Event folded = refusal('A', 40s).With("count", "2");
  EXPECT_EQ(EncodeLine(written[kFoldDistinct]).value(), EncodeLine(folded).value());
  EXPECT_EQ(EncodeLine(written.back()).value(),
            "{\"time\":\"2025-03-01T10:00:20Z\",\"kind\":\"command\",\"msg\":\"команда отклонена\","
            "\"fields\":{\"count\":\"1\",\"folded\":\"разные\"}}\n");
}

// A write that fails is reported; the other lines of the window are still
// written.
TEST(FolderTest, AFailedWriteIsReportedAndTheRestStillWritten) {
  HandClock clock;
  std::vector<std::string> written;
  const Error boom("журнал: диск полон");
  Folder fold(
      [&](const Event& ev) -> ::brelt::Status {
        if (ev.Fields.at("op") == "A") return Fail(boom.message());
        written.push_back(describe(ev));
        return Ok();
      },
      clock);
  EXPECT_THAT(fold.Add(refusal('A', 0s)), ::brelt::testing::FailsWithMessage("журнал: диск полон"));
  ASSERT_THAT(fold.Add(refusal('A', 1s)), IsOk());
  ASSERT_THAT(fold.Add(refusal('B', 2s)), IsOk());
  ASSERT_THAT(fold.Add(refusal('B', 3s)), IsOk());
  EXPECT_THAT(fold.FlushAll(), ::brelt::testing::FailsWithMessage("журнал: диск полон"));
  EXPECT_THAT(written, ElementsAreArray({"B", "B×1"}));
}

// Through the recorder the lines land in the journal file; the folding loop
// writes a window's count when the window ends, without any new refusal.
TEST(FoldLoopTest, WritesEachWindowsCountWhenItEnds) {
  TempDir dir;
  HandClock clock;
  auto rec = NewRecorder(dir.path(), {}, {}, clock);
  ASSERT_THAT(rec, IsOk());
  for (int i = 0; i < 3; ++i) ASSERT_THAT(rec->RecordFolded(refusal('A', std::chrono::seconds(i))), IsOk());
  ASSERT_THAT(rec->RecordFolded(refusal('B', 3s)), IsOk());
  const std::string path = (dir / "events-2025-03-01.jsonl").string();
  EXPECT_EQ(testing::lines(::brelt::testing::ReadFile(path)).size(), 2u);

  // The loop sleeps until the window ends, writes its count, then waits a
  // window's length more; the test stops it there.
  CancelSource stop;
  clock.stop = &stop;
  clock.stopAtSleep = 2;
  std::ostringstream logged;
  foldLoop(stop.context(), *rec, log::Logger::ToStream(logged), clock);

  std::vector<std::string> got = testing::lines(::brelt::testing::ReadFile(path));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], "{\"time\":\"2025-03-01T10:00:02Z\",\"kind\":\"command\",\"msg\":\"команда отклонена\","
                    "\"fields\":{\"count\":\"2\",\"op\":\"A\",\"reason\":\"команда: подпись отсутствует\"}}");
  EXPECT_EQ(rec->NextFoldDue(), std::nullopt);
  EXPECT_EQ(logged.str(), "");
  EXPECT_EQ(clock.t, TickerClock::TimePoint{} + 120s) << "after the window, the loop waits one window more";
}

TEST(FoldLoopTest, AbsentRecorderReturnsAtOnceAndFoldsNothing) {
  CancelSource never;
  HandClock clock;
  foldLoop(never.context(), Recorder(), log::Logger::Discard(), clock);  // would wait for ever otherwise
  EXPECT_EQ(clock.t, TickerClock::TimePoint{});
  EXPECT_THAT(Recorder().RecordFolded(refusal('A', 0s)), IsOk());
  EXPECT_THAT(Recorder().FlushFolds(), IsOk());
}

}  // namespace
}  // namespace brelt::logs
