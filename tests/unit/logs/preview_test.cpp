// The journal preview (both builds): its limit, the order and wholeness of
// its lines, and that they are the bytes a shipping pass hands to its
// transport, with the shipping state and the server's name beside them.
#include "logs/preview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "logs/ship.h"
#include "support/support.h"
#include "unit/logs/test_util.h"

namespace brelt::logs {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::IsOk;
using ::brelt::testing::ReadFile;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the bytes of every file it is handed, by base name, and names its
// server.
class KeepingTransport : public Transport {
 public:
  ::brelt::Status Send(const Context&, const std::vector<fs::path>& paths) override {
    for (const auto& p : paths) got[p.filename().string()] = ReadFile(p);
    return Ok();
  }
  std::string Destination() const override { return "logs.example.net"; }
  std::map<std::string, std::string> got;
};

TEST(PreviewLimit, DefaultRangeAndRefusals) {
  EXPECT_EQ(ParsePreviewLimit(std::nullopt).value_or(0), 50);
  EXPECT_EQ(ParsePreviewLimit(std::string("1")).value_or(0), 1);
  EXPECT_EQ(ParsePreviewLimit(std::string("200")).value_or(0), 200);
  for (std::string bad : {"0", "201", "", "-5", "+5", "abc", "1e2", "50000000000", " 5"}) {
    EXPECT_THAT(ParsePreviewLimit(bad),
                FailsWithMessage("limit: нужно целое число от 1 до 200, пришло " + strings::Quote(bad)))
        << bad;
  }
}

// Lines across two days, newest first; the limit cuts the oldest; a fragment
// left by a cut-short append is shown as it would be sent; a long line whole.
TEST(RecentLines, NewestFirstAcrossFilesWholeLines) {
  TempDir dir;
  auto red = std::make_shared<Redactor>();
  auto spool = NewSpool(dir / "logs", red);
  ASSERT_THAT(spool, IsOk());
  const std::string longLine = "{\"kind\":\"" + std::string(70000, 'x') + "\"}";
  WriteFile(dir / "logs" / "events-2025-03-01.jsonl", "a1\na2\n");
  WriteFile(dir / "logs" / "events-2025-03-02.jsonl", "b1\n" + longLine + "\nb3-fragment");
  WriteFile(dir / "logs" / "shipped.json", "{}\n");

  auto all = RecentLines(**spool, 200);
  ASSERT_THAT(all, IsOk());
  std::vector<std::string> texts;
  for (const auto& l : *all) texts.push_back(l.File + ": " + (l.Text.size() > 20 ? "long" : l.Text));
  EXPECT_EQ(texts, (std::vector<std::string>{"events-2025-03-02.jsonl: b3-fragment", "events-2025-03-02.jsonl: long",
                                             "events-2025-03-02.jsonl: b1", "events-2025-03-01.jsonl: a2",
                                             "events-2025-03-01.jsonl: a1"}));
  EXPECT_EQ((*all)[1].Text, longLine);

  auto four = RecentLines(**spool, 4);
  ASSERT_THAT(four, IsOk());
  ASSERT_EQ(four->size(), 4u);
  EXPECT_EQ(four->back().Text, "a2");
}

// What the preview shows before a pass is what the pass hands over, line by
// line; secrets are gone from both; the reply names the server.
TEST(JournalPreview, ShowsTheBytesAPassSendsWithTheShippingState) {
  TempDir dir;
  auto tr = std::make_shared<KeepingTransport>();
  auto rec = NewRecorder(dir / "logs", std::vector<std::string>{"s3cr3t-token"},
                         [tr](const std::shared_ptr<Spool>& spool) { return NewShipper(spool, tr); });
  ASSERT_THAT(rec, IsOk());
  Event ev = New("command", "вход с s3cr3t-token").With("api_key", "k-123456").With("op", "set-routing");
  ev.Time = testing::at(2025, 3, 2, std::chrono::hours(9));
  ASSERT_THAT(rec->Record(ev), IsOk());
  ev.Time = testing::at(2025, 3, 3, std::chrono::hours(9));
  ASSERT_THAT(rec->Record(ev.With("op", "<&>\n")), IsOk());

  PreviewReply before = handleJournalPreview(*rec, std::nullopt, Instant::Now(), log::Logger());
  ASSERT_EQ(before.Status, 200) << before.Error;
  ASSERT_TRUE(before.Body.has_value());
  EXPECT_TRUE(before.Body->Shipping.ShipConfig);
  EXPECT_EQ(before.Body->Shipping.Pending, 2);
  EXPECT_EQ(before.Body->Server, "logs.example.net");

  ASSERT_TRUE(rec->ShipNow(Context::Background()).ok());
  std::vector<PreviewLine> sent;
  for (auto it = tr->got.rbegin(); it != tr->got.rend(); ++it) {
    std::string_view bytes = it->second;
    ASSERT_TRUE(bytes.ends_with('\n'));
    bytes.remove_suffix(1);
    sent.push_back({it->first, std::string(bytes)});
  }
  ASSERT_EQ(before.Body->Lines.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(before.Body->Lines[i].File, sent[i].File);
    EXPECT_EQ(before.Body->Lines[i].Text, sent[i].Text);
    EXPECT_THAT(sent[i].Text, Not(HasSubstr("s3cr3t-token")));
    EXPECT_THAT(sent[i].Text, Not(HasSubstr("k-123456")));
  }
  EXPECT_THAT(sent[0].Text, HasSubstr(R"("op":"\u003c\u0026\u003e\n")"));

  PreviewReply after = handleJournalPreview(*rec, std::string("1"), Instant::Now(), log::Logger());
  ASSERT_TRUE(after.Body.has_value());
  EXPECT_EQ(after.Body->Shipping.Pending, 0);
  EXPECT_FALSE(after.Body->Shipping.LastShipped.IsZero());
  ASSERT_EQ(after.Body->Lines.size(), 1u);
  const std::string body = json::Encode(after);
  EXPECT_THAT(body, HasSubstr(R"("shipping":{"configured":true,"server":"logs.example.net","last_shipped":")"));
  EXPECT_THAT(body, HasSubstr(R"(","pending_files":0,"stale":false},"never_shipped":"Токены, пароли и ключи)"));
}

TEST(JournalPreview, AbsentJournalAndBadLimit) {
  PreviewReply none = handleJournalPreview(Recorder(), std::nullopt, Instant::Now(), log::Logger());
  ASSERT_EQ(none.Status, 200);
  EXPECT_EQ(json::Encode(none),
            std::string(R"({"lines":[],"shipping":{"configured":false,"server":"",)"
                        R"("last_shipped":"0001-01-01T00:00:00Z","pending_files":0,"stale":false},"never_shipped":")") +
                std::string(kNeverShipped) + "\"}");

  PreviewReply bad = handleJournalPreview(Recorder(), std::string("0"), Instant::Now(), log::Logger());
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(json::Encode(bad), R"({"error":"limit: нужно целое число от 1 до 200, пришло \"0\""})");
}

}  // namespace
}  // namespace brelt::logs
