// Routing exceptions through `brelt serve` against a real sshd on 127.0.0.1
// as the user's server: two desktops of one household writing into the same
// remote folder at once, and requests whose client goes away while their
// remote step runs. The sshd runs every command through a forced command
// that can hold one of them (the one containing the text in DIR/hold) until
// its connection is gone. Host only: there is no OpenSSH server under wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "platform/paths.h"
#include "serve_harness.h"
#include "sshd_harness.h"
#include "sshtools/sshtools.h"
#include "support/support.h"

namespace brelt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The forced command. A held command keeps writing to its connection and
// notes (DIR/gone) the moment a write fails: its client is gone.
constexpr std::string_view kHoldScript = R"(dir=$1
cmd=${SSH_ORIGINAL_COMMAND:-}
if [ -f "$dir/hold" ]; then
  text=$(cat "$dir/hold")
  case $cmd in
  *"$text"*)
    rm -f "$dir/hold"
    : >"$dir/held"
    trap '' PIPE
    while [ ! -f "$dir/release" ]; do
      sleep 0.05
      /usr/bin/printf ' ' 2>/dev/null || { : >"$dir/gone"; exit 1; }
    done
    ;;
  esac
fi
exec /bin/sh -c "$cmd"
)";

// Waits for `done` (a condition, checked every few milliseconds) at most a
// minute; false when it did not come.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::optional<boost::json::object> object(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.has_value() || !v->is_object()) return std::nullopt;
  return v->as_object();
}

class ExceptionsServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
    BRELT_SKIP_WITHOUT_SSHD();
    WriteFile(hold_ / "hold.sh", kHoldScript);
    SSHServerOptions opts;
    opts.extraConfig = {fmt::format("ForceCommand /bin/sh {} {}", sshtools::ShellQuote((hold_ / "hold.sh").string()),
                                    sshtools::ShellQuote(hold_.path().string()))};
    sshd_.emplace(opts);
    ASSERT_TRUE(sshd_->running());
    WriteFile(work_ / "ru.txt", "# база\n5.8.0.0/16\n");
    std::string profile = ExampleProfileAt(*sshd_);
    ASSERT_FALSE(profile.empty());
    WriteFile(work_ / "client.json", profile);
  }

  // A desktop: its own per-user folder with the server's pin, the shared
  // remote folder.
  std::unique_ptr<ServeProcess> desktop(const UserConfig& cfg) {
    fs::create_directories(cfg.dir());
    fs::permissions(cfg.dir(), fs::perms(0700));
    WriteFile(cfg.dir() / "known_hosts", sshd_->knownHostsLine());
    ServeOptions so;
    so.profile = platform::PathToUtf8(work_ / "client.json");
    so.config = &cfg;
    so.env = {{"DOZURUVI_EXC_SSH_KEY", sshd_->clientKey().string()},
              {"DOZURUVI_EXC_REMOTE_DIR", remote().string()},
              {"DOZURUVI_BASE_RU", (work_ / "ru.txt").string()}};
    auto srv = std::make_unique<ServeProcess>(so);
    EXPECT_TRUE(srv->ready());
    return srv;
  }

  fs::path remote() const { return sshd_->dir() / "exc"; }

  // The stored document's targets and revision.
  std::pair<std::set<std::string>, int64_t> stored() const {
    auto doc = object(ReadFile(remote() / "exceptions.json"));
    if (!doc) return {{}, -1};
    std::set<std::string> targets;
    for (const auto& e : doc->at("entries").as_array()) targets.emplace(e.at("target").as_string());
    return {targets, doc->at("revision").as_int64()};
  }

  // Sends `method` with `body` on a connection of its own, waits until the
  // server holds the remote command containing `step`, and closes the
  // connection: the client went away.
  void leaveDuring(const ServeProcess& srv, std::string_view method, std::string_view body, std::string_view step) {
    WriteFile(hold_ / "hold", step);
    {
      RawConn conn(srv.Addr());
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.Send(fmt::format("{} /api/v1/exceptions HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                        method, srv.Addr(), srv.Token(), body.size(), body)));
      ASSERT_TRUE(eventually([&] { return fs::exists(hold_ / "held"); })) << "команда не дошла до сервера";
    }
    // The service stops the request, its ssh ends, and the held command
    // finds its connection closed.
    EXPECT_TRUE(eventually([&] { return fs::exists(hold_ / "gone"); })) << "удалённая работа не кончилась";
    for (const char* name : {"held", "gone"}) fs::remove(hold_ / name);
  }

  TempDir work_;
  TempDir hold_;
  std::optional<SSHServer> sshd_;
};

// Five additions on each of two desktops at once: each answered addition is
// stored, and no two answers share a revision.
TEST_F(ExceptionsServeTest, TwoDesktopsOnOneRemoteFolderLoseNoEntry) {
  UserConfig firstCfg, secondCfg;
  auto first = desktop(firstCfg);
  auto second = desktop(secondCfg);
  ASSERT_TRUE(first->ready() && second->ready());

  struct Answer {
    std::string target;
    int status = 0;
    std::string body;
  };
  std::vector<Answer> answers(10);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      ServeProcess* srv = i % 2 == 0 ? first.get() : second.get();
      answers[i].target = fmt::format("{}{}.example", i % 2 == 0 ? "first" : "second", i / 2);
      threads.emplace_back([srv, &a = answers[i]] {
        auto r = srv->Send("POST", "/api/v1/exceptions", R"({"target":")" + a.target + R"(","direction":"direct"})");
        if (!r.has_value()) {
          a.body = r.error().message();
          return;
        }
        a.status = r->status;
        a.body = r->body;
      });
    }
  }
  std::set<int64_t> revisions;
  std::set<std::string> targets;
  for (const auto& a : answers) {
    SCOPED_TRACE(a.target);
    ASSERT_EQ(a.status, 200) << a.body;
    auto view = object(a.body);
    ASSERT_TRUE(view.has_value()) << a.body;
    revisions.insert(view->at("revision").as_int64());
    targets.insert(a.target);
  }
  EXPECT_EQ(revisions, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  auto [stored, revision] = this->stored();
  EXPECT_EQ(stored, targets);
  EXPECT_EQ(revision, 10);
  auto overlay = object(ReadFile(remote() / "phone-overlay.json"));
  ASSERT_TRUE(overlay.has_value());
  EXPECT_EQ(overlay->at("revision").as_int64(), 10);
}

// A client that goes away ends its request's remote read or write; nothing
// is stored for it, and the next request goes through.
TEST_F(ExceptionsServeTest, AClientThatGoesAwayEndsTheRemoteWork) {
  UserConfig cfg;
  auto srv = desktop(cfg);
  ASSERT_TRUE(srv->ready());
  auto added = srv->Send("POST", "/api/v1/exceptions", R"({"target":"kept.example","direction":"direct"})");
  ASSERT_TRUE(added.has_value());
  ASSERT_EQ(added->status, 200) << added->body;
  const std::string doc = ReadFile(remote() / "exceptions.json");

  // The read: the load command names the document and holds no lock.
  leaveDuring(*srv, "GET", "", "head -c");
  // The write: its command takes the folder's lock.
  leaveDuring(*srv, "POST", R"({"target":"lost.example","direction":"direct"})", "exceptions.lock");
  EXPECT_EQ(ReadFile(remote() / "exceptions.json"), doc);

  auto again = srv->Send("POST", "/api/v1/exceptions", R"({"target":"next.example","direction":"direct"})");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(stored(), std::make_pair(std::set<std::string>{"kept.example", "next.example"}, int64_t{2}));
}

}  // namespace
}  // namespace brelt::testing
