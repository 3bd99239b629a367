// `brelt serve` killed with SIGKILL at random moments, round after round, on
// one per-user folder. Each round starts `brelt-testkey serve` with a profile
// whose logs server (journal shipping and the exceptions store) is a real
// sshd on 127.0.0.1, puts it under load that writes every file it keeps —
// the replay file (signed commands), the journal (refused and executed
// commands, refused lock removals, exception changes), shipped.json (the
// shipping pass at start) and the exceptions on the server — and kills it
// during its start or at a random moment under the load (the seed is printed;
// BRELT_FAULT_SEED repeats a run, BRELT_FAULT_KILL_ROUNDS sets the rounds).
// After every kill each file must be usable: the replay file whole and
// holding every nonce whose command was answered, journal lines whole JSON
// (a torn tail, which the next append ends, aside) with every answered
// refusal counted exactly once (an unsigned one past the first few of its
// minute is only counted in memory until the minute ends, so a kill may
// take it along: at most once), shipped.json and the remote documents
// whole; and the
// next start must succeed, rewrite the token and address files and still
// refuse every used nonce. Host only: under wine a process cannot be killed
// like this, and there is no sshd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/unix_time.h"
#include "command/envelope.h"
#include "fault_support.h"
#include "harness.h"
#include "http/client.h"
#include "logs/fold.h"
#include "platform/paths.h"
#include "serve_harness.h"
#include "sshd_harness.h"
#include "unit/command/test_support.h"

namespace brelt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoKill =
    "под wine процесс нельзя убить SIGKILL в случайный момент (TerminateProcess проходит через wineserver), "
    "и sshd нет; проверяется в сборке для хоста";
constexpr std::string_view kAnnounce = "служба брельта: ";
constexpr std::string_view kReplay = "{\"error\":\"команда: уже исполнялась (replay)\"}\n";
constexpr std::string_view kExceptionAdded = "исключения маршрутизации: запись добавлена или изменена";
constexpr auto kStartDeadline = 60s;
// The quick refusals pause between requests, so that the journal is not
// all theirs.
constexpr auto kPace = 20ms;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

command::Envelope envelope(std::string op) {
  command::Envelope e;
  e.Payload = command::Payload{.Op = std::move(op), .Args = {}};
  e.Nonce = command::newNonce().value_or("");
  e.IssuedAt = UnixSeconds(std::chrono::system_clock::now());
  e.ExpiresAt = e.IssuedAt + 3600;
  return e;
}

Result<http::ClientResponse> send(const std::string& addr, std::string method, std::string target, std::string body,
                                  const std::string& token = {}) {
  http::Client c(30s);
  http::ClientRequest req;
  req.method = std::move(method);
  req.host = addr;
  req.target = std::move(target);
  req.body = std::move(body);
  if (!token.empty()) req.headers.Add("Authorization", "Bearer " + token);
  return c.Do(Context::Background(), req);
}

// What the rounds' requests got back; shared by the load threads.
struct Ledger {
  std::mutex mu;
  // Signed envelopes whose nonce the service reserved and answered for
  // (executed: 200, or an unknown operation: 400), by body.
  std::vector<std::string> reserved;
  std::set<std::string> opsAnswered;  // unique ops of refusals that came back
  std::set<std::string> opsSent;
  int removalsAnswered = 0, removalsSent = 0;
  int executedAnswered = 0, executedSent = 0;
  std::set<std::string> targetsAnswered;
  int exceptionsAnswered = 0, exceptionsSent = 0;
};

class ServeKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kCanSignal) GTEST_SKIP() << kNoKill;
    if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
    BRELT_SKIP_WITHOUT_SSHD();
    SSHServerOptions opts;
    sshd_.emplace(opts);
    ASSERT_TRUE(sshd_->running());

    fs::create_directories(cfg_.dir());
    fs::permissions(cfg_.dir(), fs::perms(0700));
    WriteFile(cfg_.dir() / "known_hosts", sshd_->knownHostsLine());
    WriteFile(work_ / "ru.txt", "# база\n5.8.0.0/16\n");
    std::string profile = ExampleProfileAt(*sshd_);
    ASSERT_FALSE(profile.empty());
    WriteFile(work_ / "client.json", profile);
    // The lock stays on, and the watchdog sees it on: only commands change it.
    desk_.force("powershell", "status", 0, "защита: включена\n");
  }

  ServeOptions serveOptions() const {
    ServeOptions so;
    so.exe = "brelt-testkey";
    so.profile = platform::PathToUtf8(work_ / "client.json");
    so.config = &cfg_;
    so.desktop = &desk_;
    so.awaitReady = false;
    so.env = {{"DOZURUVI_LOGS_SSH_KEY", sshd_->clientKey().string()},
              {"DOZURUVI_LOGS_REMOTE_DIR", remoteLogs().string()},
              {"DOZURUVI_EXC_REMOTE_DIR", remoteExc().string()},
              {"DOZURUVI_BASE_RU", (work_ / "ru.txt").string()}};
    return so;
  }

  fs::path remoteLogs() const { return sshd_->dir() / "logs"; }
  fs::path remoteExc() const { return sshd_->dir() / "exc"; }

  // The address once the service announced it; empty when it ended first or
  // took longer than the deadline.
  static std::string announced(ServeProcess& srv) {
    const auto deadline = Clock::now() + kStartDeadline;
    while (Clock::now() < deadline) {
      std::string err = srv.Stderr();
      size_t at = err.find(kAnnounce);
      if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
        size_t start = at + kAnnounce.size();
        return err.substr(start, err.find(' ', start) - start);
      }
      if (!srv.Running()) return {};
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  // The files a start writes: a fresh token (never the one before) and the
  // address it announced.
  void checkStart(const std::string& addr) {
    const std::string token = ReadText(cfg_.tokenPath());
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    EXPECT_NE(token, lastToken_);
    lastToken_ = token;
    EXPECT_EQ(ReadText(cfg_.addrPath()), addr);
  }

  // Used nonces stay used: some earlier ones at random and the latest.
  void checkUsedNoncesRefused(const std::string& addr, std::mt19937& rng, size_t sample) {
    std::vector<std::string> bodies;
    {
      std::lock_guard lk(ledger_.mu);
      if (ledger_.reserved.empty()) return;
      bodies.push_back(ledger_.reserved.back());
      std::uniform_int_distribution<size_t> pick(0, ledger_.reserved.size() - 1);
      for (size_t i = 0; i < sample; ++i) bodies.push_back(ledger_.reserved[pick(rng)]);
    }
    for (const std::string& body : bodies) {
      auto r = send(addr, "POST", "/api/v1/command", body);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, 409) << r->body;
      EXPECT_EQ(r->body, kReplay);
    }
  }

  // Requests that write the service's files, on four threads, until `stop`.
  std::vector<std::jthread> load(const std::string& addr, const std::string& token, int round,
                                 std::atomic<bool>& stop) {
    std::vector<std::jthread> threads;
    threads.emplace_back([&, addr, round] {
      for (int i = 0; !stop.load(); ++i) {
        // Executed (the lock is put on again) and refused after the
        // reservation (an unknown operation), in turn.
        std::string op = i % 2 ? fmt::format("kill-s-{}-{}", round, i) : "apply-lock";
        std::string body = command::testing::Printed(
            command::testing::Signed(envelope(op), command::testing::OperatorKey()));
        {
          std::lock_guard lk(ledger_.mu);
          if (op == "apply-lock") ++ledger_.executedSent; else ledger_.opsSent.insert(op);
        }
        auto r = send(addr, "POST", "/api/v1/command", body);
        if (!r.has_value()) return;
        std::lock_guard lk(ledger_.mu);
        EXPECT_EQ(r->status, op == "apply-lock" ? 200 : 400) << r->body;
        if (r->status == 200 || r->status == 400) ledger_.reserved.push_back(body);
        if (r->status == 200) ++ledger_.executedAnswered;
        if (r->status == 400) ledger_.opsAnswered.insert(op);
      }
    });
    threads.emplace_back([&, addr, round] {
      for (int i = 0; !stop.load(); ++i) {
        std::string op = fmt::format("kill-u-{}-{}", round, i);
        {
          std::lock_guard lk(ledger_.mu);
          ledger_.opsSent.insert(op);
        }
        auto r = send(addr, "POST", "/api/v1/command", command::testing::Printed(envelope(op)));
        if (!r.has_value()) return;
        std::this_thread::sleep_for(kPace);
        EXPECT_EQ(r->status, 401) << r->body;
        std::lock_guard lk(ledger_.mu);
        if (r->status == 401) ledger_.opsAnswered.insert(op);
      }
    });
    threads.emplace_back([&, addr, token] {
      while (!stop.load()) {
        {
          std::lock_guard lk(ledger_.mu);
          ++ledger_.removalsSent;
        }
        auto r = send(addr, "POST", "/api/v1/privileged", "{\"op\":\"remove-lock\"}", token);
        if (!r.has_value()) return;
        std::this_thread::sleep_for(kPace);
        EXPECT_EQ(r->status, 403) << r->body;
        std::lock_guard lk(ledger_.mu);
        if (r->status == 403) ++ledger_.removalsAnswered;
      }
    });
    threads.emplace_back([&, addr, token, round] {
      for (int i = 0; !stop.load(); ++i) {
        std::string target = fmt::format("r{}-{}.example", round, i);
        {
          std::lock_guard lk(ledger_.mu);
          ++ledger_.exceptionsSent;
        }
        auto r = send(addr, "POST", "/api/v1/exceptions",
                      fmt::format("{{\"target\":\"{}\",\"direction\":\"direct\"}}", target), token);
        if (!r.has_value()) return;
        // A save cut short by an earlier kill may have left the server's
        // files mid-way; any answer but a success says so in its body.
        EXPECT_EQ(r->status, 200) << r->body;
        std::lock_guard lk(ledger_.mu);
        if (r->status == 200) {
          ++ledger_.exceptionsAnswered;
          ledger_.targetsAnswered.insert(target);
        }
      }
    });
    return threads;
  }

  // Whether the service wrote `op`'s refusal before it answered: every signed
  // refusal, and an unsigned one among the first different ones of its
  // minute. A round's unsigned ops are numbered from 0 in the order they are
  // sent, one at a time, by a service started afresh.
  static bool writtenBeforeReply(const std::string& op) {
    if (!op.starts_with("kill-u-")) return true;
    size_t dash = op.rfind('-');
    return std::stoul(op.substr(dash + 1)) < logs::kFoldDistinct;
  }

  int exceptionsAnswered() {
    std::lock_guard lk(ledger_.mu);
    return ledger_.exceptionsAnswered;
  }

  // Every file the service keeps, as a killed service left it.
  void checkFiles() {
    checkReplayFile();
    checkJournal();
    if (fs::exists(cfg_.dir() / "logs" / "shipped.json")) {
      auto state = ParseObject(ReadText(cfg_.dir() / "logs" / "shipped.json"));
      ASSERT_TRUE(state.has_value()) << ReadText(cfg_.dir() / "logs" / "shipped.json");
      EXPECT_TRUE(state->contains("sent") && state->at("sent").is_object());
      EXPECT_TRUE(state->contains("last_shipped") && state->at("last_shipped").is_string());
    }
    for (const char* name : {"exceptions.json", "phone-overlay.json"}) {
      if (!fs::exists(remoteExc() / name)) continue;
      EXPECT_TRUE(ParseObject(ReadText(remoteExc() / name)).has_value()) << name << ": " << ReadText(remoteExc() / name);
    }
    // What reached the logs server is the start of the local file: copies
    // are whole files, written in place by scp.
    if (fs::exists(remoteLogs())) {
      for (const auto& e : fs::directory_iterator(remoteLogs())) {
        const std::string local = ReadText(cfg_.dir() / "logs" / e.path().filename());
        EXPECT_TRUE(local.starts_with(ReadText(e.path()))) << e.path().filename();
      }
    }
  }

  void checkReplayFile() {
    const fs::path path = cfg_.dir() / "command-replay.jsonl";
    std::set<std::string> nonces;
    Lines lines = SplitLines(ReadText(path));
    EXPECT_EQ(lines.tail, "") << "файл защиты от повтора оборван";
    for (const std::string& line : lines.whole) {
      auto rec = ParseObject(line);
      ASSERT_TRUE(rec && rec->contains("n") && rec->at("n").is_string() && rec->contains("e") &&
                  rec->at("e").is_int64())
          << line;
      nonces.insert(std::string(rec->at("n").as_string()));
    }
    std::lock_guard lk(ledger_.mu);
    for (const std::string& body : ledger_.reserved) {
      auto e = command::DecodeEnvelope(body);
      ASSERT_TRUE(e.has_value());
      EXPECT_TRUE(nonces.contains(e->Nonce)) << "ответ на команду был, а nonce в файле нет: " << e->Payload.Op;
    }
  }

  // Whole lines parse; a line that does not is the torn tail of an append a
  // kill cut short, which the next append ends with a line feed of its own.
  void checkJournal() {
    journalOps_.clear();
    foldedUnsigned_ = 0;
    removals_ = executed_ = exceptions_ = 0;
    std::error_code ec;  // a service killed early may not have made the folder yet
    for (const auto& e : fs::directory_iterator(cfg_.dir() / "logs", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("events-") || !name.ends_with(".jsonl")) continue;
      Lines lines = SplitLines(ReadText(e.path()));
      if (!lines.tail.empty()) torn_.insert(lines.tail);
      for (const std::string& line : lines.whole) {
        auto ev = ParseObject(line);
        if (!ev) {
          EXPECT_TRUE(torn_.contains(line)) << name << ": строка не JSON и не оборванный хвост: " << line;
          continue;
        }
        const std::string kind(ev->at("kind").as_string());
        const std::string msg = ev->contains("msg") ? std::string(ev->at("msg").as_string()) : "";
        if (kind == "lock" && msg == kRemovalRefused) ++removals_;
        if (kind == "heal" && msg == kExceptionAdded) ++exceptions_;
        if (kind != "command" || !ev->contains("fields")) continue;
        const auto& f = ev->at("fields").as_object();
        if (!f.contains("op")) {
          // Different unsigned refusals beyond a minute's first few, folded.
          EXPECT_TRUE(f.contains(logs::kFoldSurplusKey)) << line;
          foldedUnsigned_ += EventsOfLine(line);
          continue;
        }
        const std::string op(f.at("op").as_string());
        if (msg == "команда исполнена" && op == "apply-lock") ++executed_;
        // A used envelope sent again is refused as a replay; that line is no
        // second record of the first refusal.
        if (msg == "команда отклонена" && f.at("reason").as_string() != "команда: уже исполнялась (replay)") {
          journalOps_[op] += static_cast<int>(EventsOfLine(line));
        }
      }
    }
    std::lock_guard lk(ledger_.mu);
    int unsignedOnLines = 0;
    for (const std::string& op : ledger_.opsAnswered) {
      if (writtenBeforeReply(op)) {
        EXPECT_EQ(journalOps_[op], 1) << "отказ с ответом посчитан не один раз: " << op;
      } else {
        EXPECT_LE(journalOps_[op], 1) << "отказ с ответом посчитан больше одного раза: " << op;
      }
    }
    for (const auto& [op, n] : journalOps_) {
      if (!op.starts_with("kill-")) continue;
      EXPECT_TRUE(ledger_.opsSent.contains(op)) << op;
      EXPECT_LE(n, 1) << op;
      if (op.starts_with("kill-u-")) unsignedOnLines += n;
    }
    int unsignedSent = 0;
    for (const std::string& op : ledger_.opsSent) unsignedSent += op.starts_with("kill-u-");
    EXPECT_LE(unsignedOnLines + foldedUnsigned_, unsignedSent) << "отказы без подписи посчитаны больше раз, чем посланы";
    EXPECT_GE(removals_, ledger_.removalsAnswered);
    EXPECT_LE(removals_, ledger_.removalsSent);
    EXPECT_GE(executed_, ledger_.executedAnswered);
    EXPECT_LE(executed_, ledger_.executedSent);
    EXPECT_GE(exceptions_, ledger_.exceptionsAnswered);
    EXPECT_LE(exceptions_, ledger_.exceptionsSent);
  }

  TempDir work_;
  UserConfig cfg_;
  FakeDesktop desk_;
  std::optional<SSHServer> sshd_;
  Ledger ledger_;
  std::string lastToken_;
  std::set<std::string> torn_;
  std::map<std::string, int> journalOps_;
  int64_t foldedUnsigned_ = 0;
  int removals_ = 0, executed_ = 0, exceptions_ = 0;
};

TEST_F(ServeKillTest, EveryFileStaysUsableAndTheNextStartSucceeds) {
  const int rounds = envInt("BRELT_FAULT_KILL_ROUNDS", 20);
  const uint32_t seed = static_cast<uint32_t>(envInt("BRELT_FAULT_SEED", static_cast<int>(std::random_device{}() >> 1)));
  std::cout << "kill -9: " << rounds << " раундов, зерно " << seed << " (BRELT_FAULT_SEED)\n";
  std::mt19937 rng(seed);
  int duringStart = 0, underLoad = 0;

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("раунд {}, зерно {}", round, seed));
    ServeProcess srv(serveOptions());
    // Every fifth round dies in its start, every fifth (shifted by one) after
    // an exception was added; the moment itself is drawn at random.
    if (round % 5 == 0) {
      // Somewhere in the start: the token, the replay file's load, the
      // address file, the first watchdog and shipping passes.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
      srv.Kill();
      ++duringStart;
    } else {
      const std::string addr = announced(srv);
      ASSERT_FALSE(addr.empty()) << "следующий старт не удался:\n" << srv.Stderr();
      checkStart(addr);
      checkUsedNoncesRefused(addr, rng, 3);
      std::atomic<bool> stop{false};
      {
        auto threads = load(addr, lastToken_, round, stop);
        // The load keeps every kind of write in flight all the time (an
        // exceptions change is a remote read and a remote write), so a
        // moment drawn at random lands inside one or another. Waiting for an
        // added exception first makes answered additions meet later kills
        // too.
        if (round % 5 == 1) {
          const int before = exceptionsAnswered();
          const auto deadline = Clock::now() + kStartDeadline;
          while (exceptionsAnswered() == before && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
          EXPECT_GT(exceptionsAnswered(), before) << "исключение не добавилось:\n" << srv.Stderr();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
        srv.Kill();
        stop = true;
      }
      ++underLoad;
    }
    checkFiles();
    if (HasFatalFailure()) return;
  }

  // The last start: it must come up, refuse used nonces, take requests and
  // stop cleanly.
  ServeProcess srv(serveOptions());
  const std::string addr = announced(srv);
  ASSERT_FALSE(addr.empty()) << "старт после последнего убийства не удался:\n" << srv.Stderr();
  checkStart(addr);
  // Every used nonce is in the replay file (checkFiles); a sample is sent.
  checkUsedNoncesRefused(addr, rng, 20);
  auto r = send(addr, "POST", "/api/v1/exceptions", "{\"target\":\"last.example\",\"direction\":\"direct\"}",
                lastToken_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(srv.Stop(), 0) << srv.Stderr();
  checkFiles();
  // Every exception whose addition was answered is in the stored document.
  auto doc = ParseObject(ReadText(remoteExc() / "exceptions.json"));
  ASSERT_TRUE(doc.has_value());
  std::set<std::string> stored;
  for (const auto& entry : doc->at("entries").as_array()) stored.insert(std::string(entry.at("target").as_string()));
  std::lock_guard lk(ledger_.mu);
  for (const std::string& target : ledger_.targetsAnswered) EXPECT_TRUE(stored.contains(target)) << target;
  std::cout << fmt::format(
      "  убито при старте {}, под нагрузкой {}; ответов: команд с резервом {}, отказов {}, исключений {}, "
      "снятий замка {}; оборванных строк журнала {}\n",
      duringStart, underLoad, ledger_.reserved.size(), ledger_.opsAnswered.size(), ledger_.exceptionsAnswered,
      ledger_.removalsAnswered, torn_.size());
}

}  // namespace
}  // namespace brelt::testing
