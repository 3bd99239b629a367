// A server that goes down in the middle of a remote operation. A real sshd
// on 127.0.0.1 runs every client command through remote_hold.sh, which holds
// the chosen step of an exceptions write, a device addition or a journal
// shipping pass until the test has killed sshd together with every session
// process. The files on both sides must then be whole — the old content or
// the new one, each parsing — and the same operation against the restarted
// server must succeed. The one exception is a journal copy cut in the middle
// of its upload: scp writes it in place, so the server keeps the local
// file's start until the next pass sends it whole again. Host only: there is
// no OpenSSH server under wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "device/env_doc.h"
#include "device/inspect.h"
#include "device/manager.h"
#include "device/ssh_remote.h"
#include "exceptions/manager.h"
#include "exceptions/ssh_store.h"
#include "fault_support.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/recorder.h"
#include "logs/ship.h"
#include "logs/transport.h"
#include "platform/files.h"
#include "sshd_harness.h"
#include "sshtools/sshtools.h"
#include "support/support.h"
#include "unit/device/device_testing.h"

namespace brelt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

constexpr auto kHoldDeadline = 60s;

std::string q(const fs::path& p) { return sshtools::ShellQuote(p.string()); }

// The JSON object in `text`; fails the test when it is none.
std::optional<boost::json::object> parseObject(std::string_view text, std::string_view what) {
  auto obj = ParseObject(text);
  if (!obj) ADD_FAILURE() << what << " не цельный JSON-объект: " << text;
  return obj;
}

int64_t revisionOf(std::string_view text, std::string_view what) {
  auto obj = parseObject(text, what);
  if (!obj || !obj->contains("revision") || !obj->at("revision").is_int64()) {
    ADD_FAILURE() << what << ": нет ревизии";
    return -1;
  }
  return obj->at("revision").as_int64();
}

class RemoteKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELT_SKIP_WITHOUT_SSHD();
    fs::create_directories(hold_ / "bin");
    const fs::path script = SourceDir() / "tests" / "integration" / "faults" / "remote_hold.sh";
    WriteFile(hold_ / "bin" / "mv", fmt::format("#!/bin/sh\nexec /bin/sh {} --mv {} \"$@\"\n", q(script), q(hold_)));
    fs::permissions(hold_ / "bin" / "mv", fs::perms(0755));
    SSHServerOptions opts;
    opts.extraConfig = {fmt::format("ForceCommand /bin/sh {} {}", q(script), q(hold_))};
    sshd_.emplace(opts);
    ASSERT_TRUE(sshd_->running());
    WriteFile(knownHosts(), sshd_->knownHostsLine());
  }

  void TearDown() override {
    // A step still held because a check failed early goes on and ends.
    WriteFile(hold_ / "release", "");
    // A device upload that never reached its rename stays in the server's
    // /tmp, which here is this machine's: only the names the test's own
    // commands used are removed.
    std::regex upload("/tmp/\\.brelt-dev-[0-9a-f]{12}");
    std::string log = ReadFile(hold_ / "commands.log");
    for (std::sregex_iterator it(log.begin(), log.end(), upload), end; it != end; ++it) {
      std::error_code ec;
      fs::remove(it->str(), ec);
    }
  }

  fs::path knownHosts() const { return local_ / "known_hosts"; }

  // The next operation holds at `spec` (see remote_hold.sh).
  void arm(std::string_view spec) {
    std::error_code ec;
    for (const char* name : {"seen", "held", "release"}) fs::remove(hold_ / name, ec);
    WriteFile(hold_ / "hold", std::string(spec) + "\n");
  }

  // Runs `op` on a thread of its own until the armed step holds, kills sshd
  // with its sessions there, waits for `op` to end and brings the server back.
  template <class Op>
  auto killDuring(Op op) -> decltype(op()) {
    std::optional<decltype(op())> result;
    std::atomic<bool> done{false};
    {
      std::jthread t([&] {
        result.emplace(op());
        done = true;
      });
      // Should anything below throw, the held step is let go (before the
      // thread is joined: this goes first), so that the thread can end.
      struct Release {
        fs::path file;
        ~Release() {
          if (std::uncaught_exceptions() > 0) WriteFile(file, "");
        }
      } release{hold_ / "release"};
      std::error_code ec;
      const auto deadline = std::chrono::steady_clock::now() + kHoldDeadline;
      while (!fs::exists(hold_ / "held", ec) && !done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(fs::exists(hold_ / "held", ec)) << "операция не дошла до шага " << ReadFile(hold_ / "hold")
                                                  << "команды:\n" << ReadFile(hold_ / "commands.log");
      sshd_->KillWithSessions();
    }
    std::error_code ec;
    fs::remove(hold_ / "hold", ec);
    EXPECT_TRUE(sshd_->Start());
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  TempDir local_;
  TempDir work_;
  fs::path hold_ = work_ / "hold";
  std::optional<SSHServer> sshd_;
  // Each operation's own deadline, generous: it only keeps a hung step from
  // hanging the test.
  static Context ctx() { return Context::Background().withTimeout(std::chrono::minutes(2)); }
};

// Save: one command that takes both files on its standard input, then, under
// the folder's lock, renames the overlay and then the document. Cut before
// that command, between the two renames (the state the next save heals: a
// new overlay beside the old document) and after both, before the answer
// (saved, though the client heard of no success: the next change goes on
// from there).
TEST_F(RemoteKillTest, ExceptionsWrite) {
  const fs::path dir = sshd_->dir() / "exc";
  WriteFile(local_ / "ru.txt", "# база\n5.8.0.0/16\n");
  auto store = exceptions::NewSSHStore({.Host = sshd_->host(), .User = sshd_->user(),
                                        .KeyPath = sshd_->clientKey().string(), .Port = sshd_->port(),
                                        .RemoteDir = dir.string(), .KnownHostsPath = knownHosts().string()});
  ASSERT_THAT(store, IsOk());
  fs::path base = local_ / "ru.txt";
  auto manager = exceptions::NewManager(std::move(*store), [base] { return platform::ReadFile(base); });
  ASSERT_THAT(manager->Add(ctx(), "seed.example", "direct"), IsOk());

  struct Case {
    std::string name, hold;
    bool overlayNew, docNew;
  } cases[] = {
      {"перед записью", "before 1 exceptions.lock", false, false},
      {"между двумя переименованиями", "mv 1 /phone-overlay.json", true, false},
      {"после переименований, до ответа", "mv 1 /exceptions.json", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = fmt::format("case{}.example", ++n);
    const std::string oldDoc = ReadFile(dir / "exceptions.json");
    const std::string oldOverlay = ReadFile(dir / "phone-overlay.json");
    const int64_t rev = revisionOf(oldDoc, "exceptions.json");
    arm(c.hold);
    auto cut = killDuring([&] { return manager->Add(ctx(), target, "direct"); });
    EXPECT_THAT(cut, FailsWithSubstr("запись на сервер клиента: exceptions/ssh: "));

    if (c.docNew) {
      EXPECT_EQ(revisionOf(ReadFile(dir / "exceptions.json"), "exceptions.json"), rev + 1);
    } else {
      EXPECT_EQ(ReadFile(dir / "exceptions.json"), oldDoc);
    }
    if (c.overlayNew) {
      EXPECT_EQ(revisionOf(ReadFile(dir / "phone-overlay.json"), "phone-overlay.json"), rev + 1);
    } else {
      EXPECT_EQ(ReadFile(dir / "phone-overlay.json"), oldOverlay);
    }

    const int64_t want = c.docNew ? rev + 2 : rev + 1;
    auto again = manager->Add(ctx(), target, "direct");
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->Revision, want);
    EXPECT_EQ(revisionOf(ReadFile(dir / "exceptions.json"), "exceptions.json"), want);
    EXPECT_EQ(revisionOf(ReadFile(dir / "phone-overlay.json"), "phone-overlay.json"), want);
    EXPECT_NE(ReadFile(dir / "exceptions.json").find("\"target\":\"" + target + "\""), std::string::npos);
  }
}

// Add: the backup ".pre-device", client.env (each an scp to /tmp and one
// command installing and renaming it), then the toolkit's apply, build and
// deploy. Cut before client.env's rename, after it, and in the apply (where
// the undo cannot reach the server either); client.env must be the old bytes
// or a whole new file with the lists in step, and a second addition against
// the restarted server must go through.
TEST_F(RemoteKillTest, DeviceAddition) {
  const fs::path home = sshd_->dir() / "box";
  const fs::path root = sshd_->dir() / "root";
  const fs::path vpn = root / "clients" / "acme" / "vpn";
  fs::copy(SourceDir() / "tests" / "fakes" / "drumla", home, fs::copy_options::recursive);
  auto remote = device::NewSSHRemote(sshd_->host(), sshd_->user(), sshd_->clientKey().string(), sshd_->port(),
                                     knownHosts().string(), 0);
  ASSERT_THAT(remote, IsOk());
  auto manager = device::NewManager(*remote, home.string(), root.string(), "acme");
  ASSERT_THAT(manager, IsOk());
  const std::string before = device::testing::baseEnv();

  struct Case {
    std::string name, hold;
    bool envNew;
  } cases[] = {
      {"client.env выгружен, до переименования", "before 1 client.env.new-", false},
      {"client.env переименован", "mv 1 /vpn/client.env", true},
      {"применение на сервере", "before 1 'server' 'apply'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(vpn / "client.env", before);
    for (const char* name : {"client.env.pre-device", ".applied-client.env", "sub"}) fs::remove_all(vpn / name);
    arm(c.hold);
    auto cut = killDuring([&] { return (*manager)->Add(ctx()); });
    EXPECT_FALSE(cut.has_value());

    const std::string env = ReadFile(vpn / "client.env");
    auto state = device::inspect(device::envDoc::parseEnv(env));
    ASSERT_THAT(state, IsOk()) << env;
    if (c.envNew) {
      EXPECT_THAT(env, StartsWith(before));
      EXPECT_EQ(state->deviceUUIDs.size(), 1u);
    } else {
      EXPECT_EQ(env, before);
    }
    if (fs::exists(vpn / "client.env.pre-device")) {
      EXPECT_EQ(ReadFile(vpn / "client.env.pre-device"), before);
    }

    auto again = (*manager)->Add(ctx());
    ASSERT_THAT(again, IsOk());
    const size_t devices = c.envNew ? 2 : 1;
    EXPECT_EQ(again->Index, static_cast<int>(devices));
    auto after = device::inspect(device::envDoc::parseEnv(ReadFile(vpn / "client.env")));
    ASSERT_THAT(after, IsOk());
    EXPECT_EQ(after->deviceUUIDs.size(), devices);
    EXPECT_EQ(after->devicePaths.size(), devices);
  }
}

// A pass: one ssh (mkdir and the retention find), one scp of every pending
// file into the remote folder. Cut before each, in the middle of the upload
// and after it; shipped.json and the local journal stay as they were, and
// the next pass leaves the server with exact copies.
TEST_F(RemoteKillTest, JournalShipping) {
  const fs::path journal = local_ / "logs";
  const fs::path dir = sshd_->dir() / "journal";
  logs::SSHConfig cfg{.Host = sshd_->host(), .Port = sshd_->port(), .User = sshd_->user(),
                      .KeyPath = sshd_->clientKey(), .KnownHostsPath = knownHosts(),
                      .RemoteDir = dir.string(), .RetentionDays = 30};
  auto rec = logs::NewRecorder(journal, {}, [&](const std::shared_ptr<logs::Spool>& spool)
                                                -> Result<std::shared_ptr<logs::Shipper>> {
    BRELT_ASSIGN_OR_RETURN(auto tr, logs::NewSSHTransport(cfg));
    return logs::NewShipper(spool, tr);
  });
  ASSERT_THAT(rec, IsOk());
  int seq = 0;
  auto append = [&](std::string_view date, int count) {
    auto t = logs::Instant::Parse(std::string(date) + "T08:00:00Z");
    ASSERT_THAT(t, IsOk());
    for (int i = 0; i < count; ++i) {
      logs::Event ev = logs::New("heal", fmt::format("событие {} {}", ++seq, std::string(120, 'x')));
      ev.Time = *t;
      ASSERT_THAT(rec->Record(ev), IsOk());
    }
  };
  auto journalFiles = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(journal)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("events-")) files[name] = ReadFile(e.path());
    }
    return files;
  };
  // A file large enough that a cut at 100000 bytes of the upload stream lands
  // inside its content.
  append("2025-03-01", 2000);
  append("2025-03-02", 1);
  ASSERT_TRUE(rec->ShipNow(ctx()).ok());

  enum class Remote { Old, Torn, New };
  struct Case {
    std::string name, hold;
    Remote remote;
  } cases[] = {
      {"перед mkdir", "before 1 mkdir -p", Remote::Old},
      {"перед выгрузкой", "before 1 sftp-server", Remote::Old},
      {"посреди выгрузки", "cut 1 100000", Remote::Torn},
      {"выгружено, код выхода не дошёл", "after 1 sftp-server", Remote::New},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    append("2025-03-01", 10);
    append("2025-03-02", 1);
    const std::string state = ReadFile(journal / "shipped.json");
    std::map<std::string, std::string> remoteBefore;
    for (const auto& [name, text] : journalFiles()) remoteBefore[name] = ReadFile(dir / name);
    arm(c.hold);
    logs::Outcome cut = killDuring([&] { return rec->ShipNow(ctx()); });
    EXPECT_FALSE(cut.ok());
    EXPECT_EQ(cut.count, 0);
    EXPECT_EQ(ReadFile(journal / "shipped.json"), state);

    const auto local = journalFiles();
    for (const auto& [name, text] : local) {
      SCOPED_TRACE(name);
      Lines lines = SplitLines(text);
      EXPECT_EQ(lines.tail, "");
      for (const std::string& line : lines.whole) parseObject(line, "строка журнала");
      const std::string copy = ReadFile(dir / name);
      switch (c.remote) {
        case Remote::Old:
          EXPECT_EQ(copy, remoteBefore[name]);
          break;
        case Remote::New:
          EXPECT_EQ(copy, text);
          break;
        case Remote::Torn:
          // scp writes the copy in place: what arrived is the local file's
          // start, cut anywhere.
          EXPECT_THAT(text, StartsWith(copy));
          break;
      }
    }
    if (c.remote == Remote::Torn) {
      EXPECT_LT(ReadFile(dir / "events-2025-03-01.jsonl").size(), local.at("events-2025-03-01.jsonl").size());
    }

    logs::Outcome again = rec->ShipNow(ctx());
    ASSERT_TRUE(again.ok()) << again.err->message();
    EXPECT_EQ(again.count, 2);
    for (const auto& [name, text] : journalFiles()) EXPECT_EQ(ReadFile(dir / name), text) << name;
    auto shipped = parseObject(ReadFile(journal / "shipped.json"), "shipped.json");
    ASSERT_TRUE(shipped.has_value());
    for (const auto& [name, text] : journalFiles()) {
      EXPECT_EQ(shipped->at("sent").as_object().at(name).as_int64(), static_cast<int64_t>(text.size())) << name;
    }
  }
}

}  // namespace
}  // namespace brelt::testing
