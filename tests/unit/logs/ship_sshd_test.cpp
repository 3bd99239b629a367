// Shipping against a real OpenSSH server on 127.0.0.1 (host only). The
// server runs as the current user on this machine, so the "remote" folder is
// a local folder the test reads directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "logs/preview.h"
#include "logs/recorder.h"
#include "logs/ship.h"
#include "logs/transport.h"
#include "sshd_harness.h"
#include "sshtools/sshtools.h"
#include "support/support.h"

namespace brelt::logs {
namespace {

using ::brelt::testing::IsOk;
using ::brelt::testing::ReadFile;
using ::brelt::testing::SSHServer;
using ::brelt::testing::SSHServerOptions;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Runs whole passes with the real ssh and scp tools. A test appends events through rec_, calls
// ShipNow, and compares the files under remote_ with the journal, while runs_ tells which tools
// ran and with which arguments. The order matters: useServer fills cfg_, build makes rec_ from it,
// and append needs rec_. After a change of cfg_ the tests call build again, which keeps the same
// journal folder and its shipping state.
class ShipSSHDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELT_SKIP_WITHOUT_SSHD();
    sshd_.emplace();
    ASSERT_TRUE(sshd_->running());
    // The server's key is pinned before any connection. The pin lies beside the journal folder,
    // not in it.
    WriteFile(pin(), sshd_->knownHostsLine());
    useServer(sshd_->dir() / "logs");
  }

  // Ships to `remote` on the current sshd_.
  void useServer(fs::path remote) {
    // Host, port and key paths are read from sshd_ here, so a replaced server needs this call
    // again. remote_ is kept as a path for reading the results, and cfg_ gets it as text.
    remote_ = std::move(remote);
    cfg_.Server = {.Host = sshd_->host(), .Port = sshd_->port(), .User = sshd_->user(),
                   .KeyPath = sshd_->clientKey(), .KnownHostsPath = pin()};
    cfg_.RemoteDir = remote_.string();
    cfg_.RetentionDays = 30;
  }

  fs::path pin() const { return journalDir_ / "known_hosts"; }
  fs::path journal() const { return journalDir_ / "logs"; }
  fs::path file(std::string_view date) const { return journal() / ("events-" + std::string(date) + ".jsonl"); }

  // The recorder over the real transport; every tool run is noted before it
  // runs, and `beforeScp` runs while the snapshot is already taken.
  void build() {
    auto runner = [this](const Context& ctx, const platform::ProcessSpec& spec) {
      {
        // The lock covers just the note and is released before the hook and the tool run, which
        // may take long. Tests read runs_ after ShipNow has returned.
        std::lock_guard lk(mu_);
        runs_.push_back(spec);
      }
      // The ssh run comes first in a pass, so waiting for scp places the hook after the
      // preparation and just before the copying.
      if (spec.program == "scp" && beforeScp_) beforeScp_();
      return platform::Run(ctx, spec);
    };
    auto rec = NewRecorder(journal(), {}, [&](const std::shared_ptr<Spool>& spool) -> Result<std::shared_ptr<Shipper>> {
      BRELT_ASSIGN_OR_RETURN(auto tr, NewSSHTransport(cfg_, runner));
      return NewShipper(spool, tr);
    });
    ASSERT_THAT(rec, IsOk());
    rec_ = *rec;
  }

  void append(std::string_view date, std::string_view msg) {
    auto t = Instant::Parse(std::string(date) + "T08:00:00Z");
    ASSERT_THAT(t, IsOk());
    Event ev = New("heal", std::string(msg));
    ev.Time = *t;
    ASSERT_THAT(rec_.Record(ev), IsOk());
  }

  void expectRemoteEqualsLocal() {
    for (const auto& entry : fs::directory_iterator(journal())) {
      std::string name = entry.path().filename().string();
      // The folder also holds shipped.json, which stays on this side and has no remote twin to
      // compare with.
      if (!name.starts_with("events-")) continue;
      EXPECT_EQ(ReadFile(remote_ / name), ReadFile(entry.path())) << name;
    }
  }

  // Optional, so nothing starts before the skip check and a test can put another server in its
  // place.
  std::optional<SSHServer> sshd_;
  TempDir journalDir_;
  fs::path remote_;
  SSHTarget cfg_;
  Recorder rec_;
  std::mutex mu_;
  // Grows over the passes of one test: a pass with work adds ssh and then scp, so the second such
  // pass is found at 2 and 3.
  std::vector<platform::ProcessSpec> runs_;
  std::function<void()> beforeScp_;
};

TEST_F(ShipSSHDTest, FirstPassThenNothingNewThenOnlyTodaysFile) {
  build();
  append("2025-03-02", "b");
  append("2025-03-01", "a");
  append("2025-03-03", "c");

  Outcome out = rec_.ShipNow(Context::Background());
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(out.count, 3);
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(runs_[0].program, "ssh");
  const std::string q = sshtools::ShellQuote(remote_.string());
  // One command makes the folder and prunes it. The name pattern limits the deletion to journal
  // files, and +30 comes from RetentionDays.
  EXPECT_EQ(runs_[0].args.back(),
            "mkdir -p " + q + " && find " + q + " -type f -name 'events-*.jsonl' -mtime +30 -delete");
  EXPECT_EQ(runs_[1].program, "scp");
  const auto& scp = runs_[1].args;
  ASSERT_GE(scp.size(), 5u);
  EXPECT_EQ(scp.back(), sshd_->user() + "@127.0.0.1:" + remote_.string() + "/");
  // The destination is the last argument and the three files stand just before it, at size - 4 to
  // size - 2. They must be in date order although the events were not written so.
  EXPECT_THAT(std::vector<std::string>({fs::path(scp[scp.size() - 4]).filename().string(),
                                        fs::path(scp[scp.size() - 3]).filename().string(),
                                        fs::path(scp[scp.size() - 2]).filename().string()}),
              ElementsAre("events-2025-03-01.jsonl", "events-2025-03-02.jsonl", "events-2025-03-03.jsonl"));
  expectRemoteEqualsLocal();
  const std::string state = ReadFile(journal() / "shipped.json");
  for (std::string_view d : {"2025-03-01", "2025-03-02", "2025-03-03"}) {
    EXPECT_THAT(state, HasSubstr(fmt::format("\"events-{}.jsonl\": {}", d, fs::file_size(file(d)))));
  }

  const Instant shipped = rec_.shipper()->LastShipped();
  out = rec_.ShipNow(Context::Background());
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.count, 0);
  EXPECT_EQ(runs_.size(), 2u) << "nothing new runs nothing";
  EXPECT_EQ(rec_.shipper()->LastShipped(), shipped);

  append("2025-03-03", "d");
  out = rec_.ShipNow(Context::Background());
  ASSERT_TRUE(out.ok()) << out.err->message();
  ASSERT_EQ(runs_.size(), 4u);
  // With one file, the place before it holds the port; a second file would push the port further
  // forward.
  EXPECT_EQ(fs::path(runs_[3].args[runs_[3].args.size() - 2]).filename().string(), "events-2025-03-03.jsonl");
  EXPECT_EQ(runs_[3].args[runs_[3].args.size() - 3], std::to_string(sshd_->port())) << "one file only";
  expectRemoteEqualsLocal();
}

// The preview shows the bytes that reach the logs server: after a real pass,
// the server's files read newest line first are the preview's lines, secrets
// and sensitive fields already cut out, a long line whole.
TEST_F(ShipSSHDTest, PreviewIsExactlyWhatThePassDelivers) {
  build();
  const std::string secret = "hunter2-пароль-сервера";
  rec_.RegisterSecret(secret);
  append("2025-03-01", "старый день");
  for (int i = 0; i < 3; ++i) {
    auto t = Instant::Parse("2025-03-02T09:00:0" + std::to_string(i) + "Z");
    ASSERT_THAT(t, IsOk());
    Event ev = New("command", "замена сервера, пароль " + secret);
    ev.Time = *t;
    // Some JSON writers escape angle brackets, the ampersand and U+2028, and 20000 letters would
    // run into a cap on line length: either would show as a difference between preview and file.
    ev = std::move(ev).With("root_password", "открытый").With("reason", std::string(20000, 'x') + "<&>\u2028");
    ASSERT_THAT(rec_.Record(ev), IsOk());
  }

  // Four lines take in the three events of March 2 and the one of March 1.
  auto preview = handleJournalPreview(rec_, std::string("4"), Instant::Now(), log::Logger());
  ASSERT_EQ(preview.Status, 200) << preview.Error;
  ASSERT_TRUE(preview.Body.has_value());
  EXPECT_EQ(preview.Body->Server, "127.0.0.1");
  ASSERT_TRUE(rec_.ShipNow(Context::Background()).ok());

  std::vector<PreviewLine> delivered;
  for (std::string_view name : {"events-2025-03-02.jsonl", "events-2025-03-01.jsonl"}) {
    const std::string text = ReadFile(remote_ / name);
    std::vector<std::string_view> lines = strings::Split(text, '\n');
    ASSERT_EQ(lines.back(), "") << name;
    // Each file ends with a newline, so the split yields an empty last piece, which rbegin() + 1
    // skips. The views point into text, which dies with this round of the loop, so the line is
    // copied.
    for (auto it = lines.rbegin() + 1; it != lines.rend(); ++it) delivered.push_back({std::string(name), std::string(*it)});
  }
  ASSERT_EQ(preview.Body->Lines.size(), delivered.size());
  for (size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ(preview.Body->Lines[i].File, delivered[i].File) << i;
    EXPECT_EQ(preview.Body->Lines[i].Text, delivered[i].Text) << i;
    EXPECT_THAT(delivered[i].Text, ::testing::Not(HasSubstr(secret)));
  }
  EXPECT_THAT(delivered[0].Text, HasSubstr(R"("root_password":"[вырезано]")"));
  EXPECT_GT(delivered[0].Text.size(), 20000u);
}

TEST_F(ShipSSHDTest, RetentionDeletesOldRemoteFilesAndZeroMeansMkdirAlone) {
  fs::create_directories(remote_);
  WriteFile(remote_ / "events-2000-01-01.jsonl", "old\n");
  WriteFile(remote_ / "notes.txt", "kept\n");
  // Both files are 40 days old, past the 30 kept, so what tells them apart is the name alone.
  fs::last_write_time(remote_ / "events-2000-01-01.jsonl", fs::file_time_type::clock::now() - std::chrono::days(40));
  fs::last_write_time(remote_ / "notes.txt", fs::file_time_type::clock::now() - std::chrono::days(40));
  cfg_.RetentionDays = 0;
  build();
  append("2025-03-01", "a");
  ASSERT_TRUE(rec_.ShipNow(Context::Background()).ok());
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(runs_[0].args.back(), "mkdir -p " + sshtools::ShellQuote(remote_.string()));
  EXPECT_TRUE(fs::exists(remote_ / "events-2000-01-01.jsonl"));

  cfg_.RetentionDays = 30;
  build();
  // A pass with nothing new runs no command and so would not prune either; this event gives it
  // work.
  append("2025-03-01", "b");
  ASSERT_TRUE(rec_.ShipNow(Context::Background()).ok());
  EXPECT_FALSE(fs::exists(remote_ / "events-2000-01-01.jsonl"));
  EXPECT_TRUE(fs::exists(remote_ / "notes.txt"));
  expectRemoteEqualsLocal();
}

TEST_F(ShipSSHDTest, ServerDownDefersThenEverythingPendingArrives) {
  build();
  append("2025-03-01", "a");
  sshd_->Stop();
  Outcome out = rec_.ShipNow(Context::Background());
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.err->message(),
              StartsWith("logs: досыл не удался (сервер недоступен?), копим дальше: logs/ssh: ssh не удался: "));
  EXPECT_FALSE(fs::exists(journal() / "shipped.json"));
  append("2025-03-02", "b");
  auto st = rec_.Status(Instant::Now());
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->Pending, 2);
  // Stale because no pass has succeeded yet, not because of the two waiting files.
  EXPECT_TRUE(st->Stale);

  // cfg_ and the pin are not written again: the server has to return on the same port with the
  // same key.
  ASSERT_TRUE(sshd_->Start());
  out = rec_.ShipNow(Context::Background());
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(out.count, 2);
  expectRemoteEqualsLocal();
  st = rec_.Status(Instant::Now());
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->Pending, 0);
  EXPECT_FALSE(st->Stale);
}

TEST_F(ShipSSHDTest, EventsAppendedDuringATransferArriveWithTheNextPass) {
  build();
  append("2025-03-01", "before");
  // The event lands after the snapshot, so the journal file outgrows the size recorded for it and
  // counts as pending again.
  beforeScp_ = [this] { append("2025-03-01", "during"); };
  ASSERT_TRUE(rec_.ShipNow(Context::Background()).ok());
  beforeScp_ = nullptr;
  EXPECT_THAT(ReadFile(remote_ / "events-2025-03-01.jsonl"), ::testing::Not(HasSubstr("during")));
  auto st = rec_.Status(Instant::Now());
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->Pending, 1);

  ASSERT_TRUE(rec_.ShipNow(Context::Background()).ok());
  EXPECT_THAT(ReadFile(remote_ / "events-2025-03-01.jsonl"), HasSubstr("during"));
  expectRemoteEqualsLocal();
}

// A folder named like a command, with the legacy scp protocol (older
// Windows OpenSSH) that hands the remote path to the server's shell: the
// files arrive, nothing runs.
TEST_F(ShipSSHDTest, FolderNamedLikeACommandWithTheLegacyScpProtocol) {
  // The marker that a shell would create if it expanded the folder's name.
  fs::path pwned = sshd_->dir() / "PWNED";
  // The name joins a space, a single quote, which would end plain single quoting, and a command
  // substitution. Since pwned holds slashes, this is really a chain of nested folders for mkdir -p
  // to make.
  useServer(sshd_->dir() / ("it's logs $(touch " + pwned.string() + ")"));
  ::brelt::testing::WrappedTool legacyScp("scp", "-O");
  build();
  append("2025-03-01", "a");
  append("2025-03-02", "b");
  Outcome out = rec_.ShipNow(Context::Background());
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(out.count, 2);
  expectRemoteEqualsLocal();
  EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(ShipSSHDTest, IPv6LogsServer) {
  sshd_.emplace(SSHServerOptions{.ipv6 = true});
  ASSERT_TRUE(sshd_->running());
  // The pin and cfg_ still describe the first server, so both are written again before build.
  WriteFile(pin(), sshd_->knownHostsLine());
  useServer(sshd_->dir() / "logs");
  build();
  append("2025-03-01", "a");
  Outcome out = rec_.ShipNow(Context::Background());
  ASSERT_TRUE(out.ok()) << out.err->message();
  ASSERT_EQ(runs_.size(), 2u);
  // The brackets keep the colons of the address apart from the one that starts the path.
  EXPECT_EQ(runs_[1].args.back(), sshd_->user() + "@[::1]:" + remote_.string() + "/");
  expectRemoteEqualsLocal();
}

TEST_F(ShipSSHDTest, ChangedHostKeySendsNothing) {
  build();
  append("2025-03-01", "a");
  // The pin file still holds the first key, so ssh must refuse the connection.
  ASSERT_TRUE(sshd_->RestartWithNewHostKey());
  Outcome out = rec_.ShipNow(Context::Background());
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.err->message(), HasSubstr("logs/ssh: ssh не удался: ключ сервера 127.0.0.1:"));
  EXPECT_THAT(out.err->message(), HasSubstr("свяжитесь с оператором"));
  EXPECT_FALSE(fs::exists(remote_)) << "not even the folder was made";
  // The one run is the ssh that meets the unexpected key and gives up; scp is not tried.
  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_FALSE(fs::exists(journal() / "shipped.json"));
}

}  // namespace
}  // namespace brelt::logs
