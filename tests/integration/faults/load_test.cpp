// `brelt serve` under mixed load: 200 connections at once for a minute (20 s
// under wine; BRELT_FAULT_LOAD_SECONDS sets it). 20 of them send bodies that
// stall, 10 signed envelopes of an unknown operation (refused and journaled
// after their nonce is reserved), the others a mix of valid requests (ping
// and state routes with the token) and invalid ones (a wrong token, none, a
// garbage request line, a header over the limit, an unknown path, unsigned
// envelopes the channel refuses and journals, a lock removal the service
// refuses and journals). Meanwhile a separate client's ping must be answered
// within a generous 5 seconds every time: the check is that the service
// stays alive for others, not how fast it is. Afterwards every journal line
// is whole JSON, and every request the service answered with a journal
// event is counted in the journal exactly once: signed ones each on a line
// of their own, unsigned ones (which the journal folds, see logs/fold.h) on
// a line of their own at most once and, with the lines that fold them, once
// in all.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "base/unix_time.h"
#include "command/envelope.h"
#include "fault_support.h"
#include "harness.h"
#include "http/client.h"
#include "logs/fold.h"
#include "platform/paths.h"
#include "serve_harness.h"
#include "unit/command/test_support.h"

namespace brelt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 200;
// Of those, the connections that do nothing but send bodies that stall: each
// holds its place until the service's body time-out (10 s) ends it.
constexpr int kStallers = 20;
// And those that send signed envelopes: each one's nonce is reserved by
// rewriting the replay file and waiting for the disk, one at a time, so a
// flood of them from every connection would measure the disk's queue.
constexpr int kSigners = 10;
constexpr auto kPingDeadline = 5s;
constexpr auto kPingPause = 100ms;
// Each connection pauses up to this long between its requests, so that the
// load is many clients at once rather than a race for the processor. Under
// wine every socket call of every process passes through the one wineserver,
// which would otherwise be the whole test's bottleneck.
#ifdef _WIN32
constexpr int kMaxPauseMs = 200;
#else
constexpr int kMaxPauseMs = 40;
#endif
// A reply that takes longer than this counts as none; a stalled body is
// answered after the service's own body time-out (10 s).
constexpr auto kReplyDeadline = 30s;

// Under wine every test shares one per-user folder, so they run one after
// another there: a shorter default keeps the whole wine run from growing by
// a minute.
#ifdef _WIN32
constexpr int kDefaultLoadSeconds = 20;
#else
constexpr int kDefaultLoadSeconds = 60;
#endif

std::chrono::seconds loadDuration() {
  const char* v = std::getenv("BRELT_FAULT_LOAD_SECONDS");
  int s = v ? std::atoi(v) : 0;
  return std::chrono::seconds(s > 0 ? s : kDefaultLoadSeconds);
}

std::string request(std::string_view method, std::string_view target, std::string_view headers,
                    std::string_view body = {}, bool close = true) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}", method, target, headers);
  if (!body.empty() || method == "POST") r += fmt::format("Content-Length: {}\r\n", body.size());
  if (close) r += "Connection: close\r\n";
  return r + "\r\n" + std::string(body);
}

// An envelope for `op` with a fresh nonce, valid for `life` seconds.
command::Envelope envelope(std::string op, int64_t life) {
  command::Envelope e;
  e.Payload = command::Payload{.Op = std::move(op), .Args = {}};
  e.Nonce = command::newNonce().value_or("");
  e.IssuedAt = UnixSeconds(std::chrono::system_clock::now());
  e.ExpiresAt = e.IssuedAt + life;
  return e;
}

enum class Journal { None, Op, Removal };

// One kind of request: how it is sent, the status it must get, and what it
// leaves in the journal.
struct Kind {
  std::string name;
  int weight;
  int status;
  Journal journal = Journal::None;
};

enum KindId { kPing, kState, kBadToken, kNoToken, kGarbage, kOversize, kStalled, kUnknownPath, kUnsigned, kSignedUnknown,
              kRemoval, kKinds };

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"ping с токеном", 4, 200},
      // The stand-in desktop names no reachable address service and no
      // subscription: both answer at once that they could not get it.
      {"состояние с токеном (502: адрес и подписка недоступны)", 3, 502},
      {"чужой токен", 2, 401},
      {"без токена", 2, 401},
      {"мусор вместо строки запроса", 2, 400},
      {"заголовок больше предела", 1, 431},
      {"тело застряло", 0, 400},  // only the stalling connections
      {"неизвестный путь", 2, 404},
      {"конверт без подписи", 3, 401, Journal::Op},
      {"подписанная неизвестная операция", 0, 400, Journal::Op},  // only the signing connections
      {"снятие замка по токену", 2, 403, Journal::Removal},
  };
  return k;
}

// What one connection saw.
struct Tally {
  std::array<int, kKinds> sent{}, answered{};
  std::array<Clock::duration, kKinds> slowest{};
  std::vector<std::string> wrong;       // unexpected replies, described
  std::vector<std::string> opsAnswered;  // journaled ops whose refusal came back
  std::vector<std::string> opsLost;      // journaled ops whose reply never came
};

class Worker {
 public:
  Worker(int id, std::string addr, std::string token, uint32_t seed)
      : id_(id), addr_(std::move(addr)), token_(std::move(token)), rng_(seed) {}

  void run(const std::atomic<bool>& stop) {
    if (id_ < kStallers) {
      while (!stop.load()) one(kStalled);
      return;
    }
    if (id_ < kStallers + kSigners) {
      std::uniform_int_distribution<int> pause(0, kMaxPauseMs);
      while (!stop.load()) {
        one(kSignedUnknown);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng_)));
      }
      return;
    }
    std::vector<int> weights;
    for (const Kind& k : kinds()) weights.push_back(k.weight);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> pause(0, kMaxPauseMs);
    while (!stop.load()) {
      one(static_cast<KindId>(pick(rng_)));
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng_)));
    }
  }

  Tally tally;

 private:
  std::string auth() const { return "Authorization: Bearer " + token_ + "\r\n"; }

  // Valid requests share one keep-alive connection, opened again when the
  // service closed it.
  std::optional<RawResponse> keptAlive(const std::string& req) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!kept_ || !kept_->ok()) kept_ = std::make_unique<RawConn>(addr_);
      if (kept_->Send(req)) {
        if (auto r = kept_->ReadResponse(kReplyDeadline)) return r;
      }
      kept_.reset();
    }
    return std::nullopt;
  }

  std::optional<RawResponse> fresh(const std::string& req) {
    const auto start = Clock::now();
    RawConn c(addr_);
    if (!c.ok()) {
      lost_ = "соединение не установлено";
      return std::nullopt;
    }
    if (!c.Send(req)) {
      lost_ = "запрос не отправлен";
      return std::nullopt;
    }
    auto r = c.ReadResponse(kReplyDeadline);
    if (!r) {
      lost_ = fmt::format("ответ не прочитан за {} мс",
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
    return r;
  }

  // Headers and the start of a body that never comes in full.
  std::optional<RawResponse> stalled(bool command) {
    RawConn c(addr_);
    std::string head = command ? "POST /api/v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               : "POST /api/v1/privileged HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth();
    if (!c.ok() || !c.Send(head + "Content-Length: 64\r\n\r\n{\"op\":")) return std::nullopt;
    return c.ReadResponse(kReplyDeadline);
  }

  void one(KindId k) {
    const Kind& kind = kinds()[k];
    std::string op;
    std::optional<RawResponse> r;
    ++tally.sent[k];
    const auto start = Clock::now();
    switch (k) {
      case kPing:
        r = keptAlive(request("GET", "/api/v1/ping", auth(), {}, false));
        break;
      case kState: {
        static constexpr std::string_view targets[] = {"/api/v1/ip", "/api/v1/key"};
        r = keptAlive(request("GET", targets[seq_ % 2], auth(), {}, false));
        break;
      }
      case kBadToken: {
        std::string other = token_;
        other[0] = other[0] == 'a' ? 'b' : 'a';
        r = fresh(request("GET", "/api/v1/ping", "Authorization: Bearer " + other + "\r\n"));
        break;
      }
      case kNoToken:
        r = fresh(request("GET", "/api/v1/status", ""));
        break;
      case kGarbage:
        r = fresh("\x16\x03\x01 это не HTTP\r\n\r\n");
        break;
      case kOversize:
        r = fresh(request("GET", "/api/v1/ping", auth() + "X-Fill: " + std::string(70 << 10, 'a') + "\r\n"));
        break;
      case kStalled:
        r = stalled(seq_ % 2 == 0);
        break;
      case kUnknownPath:
        r = fresh(request("GET", "/api/v1/fault-nowhere", auth()));
        break;
      case kUnsigned:
        op = fmt::format("fault-u-{}-{}", id_, seq_);
        r = fresh(request("POST", "/api/v1/command", "", command::testing::Printed(envelope(op, 300))));
        break;
      case kSignedUnknown:
        op = fmt::format("fault-s-{}-{}", id_, seq_);
        // A short life keeps the replay file small: expired nonces leave it.
        r = fresh(request("POST", "/api/v1/command", "",
                          command::testing::Printed(
                              command::testing::Signed(envelope(op, 30), command::testing::OperatorKey()))));
        break;
      case kRemoval:
        r = fresh(request("POST", "/api/v1/privileged", auth(), "{\"op\":\"remove-lock\"}"));
        break;
      case kKinds:
        break;
    }
    ++seq_;
    tally.slowest[k] = std::max(tally.slowest[k], Clock::now() - start);
    if (!r) {
      if (tally.wrong.size() < 20) tally.wrong.push_back(fmt::format("{} {}: ответа нет: {}", kind.name, op, lost_));
      if (!op.empty()) tally.opsLost.push_back(op);
      return;
    }
    if (r->status != kind.status) {
      if (tally.wrong.size() < 20) {
        tally.wrong.push_back(fmt::format("{}: {} {}", kind.name, r->status, r->body.substr(0, 200)));
      }
      return;
    }
    ++tally.answered[k];
    if (!op.empty()) tally.opsAnswered.push_back(op);
  }

  int id_;
  std::string addr_;
  std::string token_;
  std::mt19937 rng_;
  int seq_ = 0;
  std::unique_ptr<RawConn> kept_;
  std::string lost_;  // why the last request got no reply
};

// A client of its own that only pings, each time on a new connection.
struct PingWatch {
  int pings = 0;
  Clock::duration slowest{};
  std::vector<std::string> failures;

  void run(const std::string& addr, const std::string& token, const std::atomic<bool>& stop) {
    while (!stop.load()) {
      http::Client client(kPingDeadline);
      http::ClientRequest req;
      req.host = addr;
      req.target = "/api/v1/ping";
      req.headers.Add("Authorization", "Bearer " + token);
      const auto start = Clock::now();
      auto r = client.Do(Context::Background(), req);
      const auto took = Clock::now() - start;
      ++pings;
      slowest = std::max(slowest, took);
      if (!r.has_value()) {
        failures.push_back(r.error().message());
      } else if (r->status != 200 || took > kPingDeadline) {
        failures.push_back(fmt::format("{} за {} мс", r->status,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      }
      std::this_thread::sleep_for(kPingPause);
    }
  }
};

struct JournalCount {
  int lines = 0;
  std::vector<std::string> broken;  // lines that are no whole JSON object
  std::map<std::string, int> ops;   // fault-* ops of refused commands, each line one
  int64_t unsignedCounted = 0;      // unsigned refusals, their folded counts included
  int removals = 0;
};

JournalCount readJournal(const fs::path& dir) {
  JournalCount out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = platform::PathToUtf8(entry.path().filename());
    if (!name.starts_with("events-") || !name.ends_with(".jsonl")) continue;
    std::string text = ReadText(entry.path());
    if (!text.empty() && text.back() != '\n') out.broken.push_back(name + ": последняя строка без перевода строки");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(text.data() + start, nl - start);
      ++out.lines;
      auto v = json::Parse(line);
      if (!v.has_value() || !v->is_object() || !v->as_object().contains("time")) {
        out.broken.emplace_back(line.substr(0, 200));
        continue;
      }
      const auto& obj = v->as_object();
      std::string kind(obj.at("kind").as_string());
      std::string msg = obj.contains("msg") ? std::string(obj.at("msg").as_string()) : "";
      if (kind == "lock" && msg == kRemovalRefused) ++out.removals;
      if (kind == "command" && obj.contains("fields")) {
        const auto& f = obj.at("fields").as_object();
        const bool hasOp = f.contains("op");
        if (hasOp && f.at("op").as_string().starts_with("fault-")) ++out.ops[std::string(f.at("op").as_string())];
        // Unsigned refusals beyond a window's first few are folded into a
        // line without an op; no signed refusal ever is.
        if ((hasOp && f.at("op").as_string().starts_with("fault-u-")) || f.contains(logs::kFoldSurplusKey)) {
          out.unsignedCounted += EventsOfLine(line);
        }
      }
    }
  }
  return out;
}

TEST(MixedLoad, ServiceStaysAliveAndCountsEveryAnsweredRefusalOnce) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto duration = loadDuration();
  const uint32_t seed = std::random_device{}();
  std::cout << "нагрузка: " << kConnections << " соединений, " << duration.count() << " с, зерно " << seed << "\n";

  ServeOptions opts;
  opts.exe = "brelt-testkey";
  ServeProcess srv(opts);
  ASSERT_TRUE(srv.ready());

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kConnections; ++i) {
    workers.push_back(std::make_unique<Worker>(i, srv.Addr(), srv.Token(), seed + static_cast<uint32_t>(i)));
  }
  PingWatch watch;
  {
    std::vector<std::jthread> threads;
    for (auto& w : workers) threads.emplace_back([&w, &stop] { w->run(stop); });
    threads.emplace_back([&] { watch.run(srv.Addr(), srv.Token(), stop); });
    std::this_thread::sleep_for(duration);
    stop = true;
  }

  // Every refusal is journaled or counted before its reply goes out, and a
  // stop writes the counts, so a stop after the last reply loses none of
  // them (a kill under wine takes the counts of the open window along).
  if (kCanSignal) {
    EXPECT_EQ(srv.Stop(), 0) << srv.Stderr();
  } else {
    srv.Kill();
  }

  Tally all;
  for (const auto& w : workers) {
    for (int k = 0; k < kKinds; ++k) {
      all.sent[k] += w->tally.sent[k];
      all.answered[k] += w->tally.answered[k];
      all.slowest[k] = std::max(all.slowest[k], w->tally.slowest[k]);
    }
    for (const auto& s : w->tally.wrong) {
      if (all.wrong.size() < 20) all.wrong.push_back(s);
    }
    all.opsAnswered.insert(all.opsAnswered.end(), w->tally.opsAnswered.begin(), w->tally.opsAnswered.end());
    all.opsLost.insert(all.opsLost.end(), w->tally.opsLost.begin(), w->tally.opsLost.end());
  }
  int total = 0;
  for (int k = 0; k < kKinds; ++k) {
    total += all.sent[k];
    std::cout << fmt::format("  {}: отправлено {}, ответ как ждали {}, самый долгий {} мс\n", kinds()[k].name,
                             all.sent[k], all.answered[k],
                             std::chrono::duration_cast<std::chrono::milliseconds>(all.slowest[k]).count());
  }
  std::cout << fmt::format("  запросов {}, пингов отдельного клиента {}, самый долгий {} мс\n", total, watch.pings,
                           std::chrono::duration_cast<std::chrono::milliseconds>(watch.slowest).count());

  EXPECT_GT(watch.pings, 0);
  EXPECT_TRUE(watch.failures.empty()) << watch.failures.size() << " пингов без ответа за " << kPingDeadline.count()
                                      << " с, первый: " << watch.failures.front();
  if (!all.wrong.empty()) {
    // What the service logged about the refusals whose reply never came.
    std::string notes;
    const std::string err = srv.Stderr();
    for (const std::string& op : all.opsLost) {
      for (size_t at = err.find(op); at != std::string::npos; at = err.find(op, at + 1)) {
        size_t from = err.rfind('\n', at);
        from = from == std::string::npos ? 0 : from + 1;
        notes += err.substr(from, err.find('\n', at) - from) + "\n";
      }
    }
    ADD_FAILURE() << "неожиданные ответы, первые:\n" << fmt::format("{}", fmt::join(all.wrong, "\n"))
                  << "\nв журнале службы о них:\n" << notes;
  }
  for (int k = 0; k < kKinds; ++k) EXPECT_GT(all.sent[k], 0) << kinds()[k].name;

  JournalCount j = readJournal(srv.ConfigDir() / "logs");
  std::cout << fmt::format("  строк журнала {}\n", j.lines);
  EXPECT_TRUE(j.broken.empty()) << j.broken.size() << " испорченных строк, первая: " << j.broken.front();
  int missing = 0, repeated = 0;
  for (const std::string& op : all.opsAnswered) {
    int n = j.ops.contains(op) ? j.ops.at(op) : 0;
    missing += n == 0 && op.starts_with("fault-s-");
    repeated += n > 1;
  }
  EXPECT_EQ(missing, 0) << "подписанные отказы с ответом, которых нет в журнале";
  EXPECT_EQ(repeated, 0) << "отказы, записанные больше одного раза";
  if (kCanSignal) {
    EXPECT_GE(j.unsignedCounted, all.answered[kUnsigned]) << "отказы без подписи, не посчитанные в журнале";
  }
  EXPECT_LE(j.unsignedCounted, all.sent[kUnsigned]) << "отказы без подписи, посчитанные дважды";
  // A refusal whose reply was lost may or may not be journaled, once at most;
  // and the journal holds no op that was never sent.
  for (const std::string& op : all.opsLost) EXPECT_LE(j.ops.contains(op) ? j.ops.at(op) : 0, 1) << op;
  EXPECT_LE(j.ops.size(), all.opsAnswered.size() + all.opsLost.size());
  EXPECT_GE(j.removals, all.answered[kRemoval]);
  EXPECT_LE(j.removals, all.sent[kRemoval]);
}

}  // namespace
}  // namespace brelt::testing
