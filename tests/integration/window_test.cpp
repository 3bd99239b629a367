// `brelt window` as a user runs it: with the service, the printed launch
// address opens the window, and without --print the browser is handed a
// private page that does, never the address itself; without the service,
// the user learns which of the service's files is missing or that the
// address in them is dead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "base/strings.h"
#include "harness.h"
#include "http/client.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "serve_harness.h"

namespace brelt::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class WindowCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!config_.unavailable().empty()) GTEST_SKIP() << config_.unavailable();
  }

  void WriteServiceFiles(std::string_view token, std::string_view address) {
    std::filesystem::create_directories(config_.dir());
    WriteText(config_.tokenPath(), token);
    if (!address.empty()) WriteText(config_.addrPath(), address);
  }

  Outcome Window() { return RunBrelt({"window", "--print"}, config_.env()); }

 private:
  UserConfig config_;
};

TEST_F(WindowCommand, WithoutServiceTheTokenIsMissing) {
  Outcome o = Window();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("ОШИБКА: токен не найден (`brelt serve` запущена?): "));
}

TEST_F(WindowCommand, TokenWithoutAddressFile) {
  WriteServiceFiles(std::string(64, 'a'), "");
  Outcome o = Window();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("ОШИБКА: адрес службы не найден (`brelt serve` запущена?): "));
}

TEST_F(WindowCommand, StaleFilesOfADeadService) {
  // Port 1 on the loopback has no listener: what a service that died leaves
  // behind. White space around both texts is not part of them.
  WriteServiceFiles(std::string(64, 'a') + "\n", " 127.0.0.1:1\n");
  Outcome o = Window();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("ОШИБКА: служба не отвечает на 127.0.0.1:1 (запущена ли `brelt serve`?): "));
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

TEST(WindowWithService, PrintedAddressOpensTheWindowOnce) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ServeProcess srv;
  ASSERT_TRUE(srv.ready()) << srv.Stderr();

  Outcome o = RunBrelt({"window", "--print"}, srv.config().env());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::regex form("http://" + std::regex_replace(srv.Addr(), std::regex("\\."), "\\.") +
                        "/launch\\?t=[0-9a-f]{32}\n");
  ASSERT_TRUE(std::regex_match(o.out, form)) << o.out;
  const std::string url = o.out.substr(0, o.out.size() - 1);

  http::Client c(20s);
  http::ClientRequest launch;
  launch.url = url;
  auto first = c.Do(Context::Background(), launch);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->status, 200);
  const std::string cookie = first->headers.Get("Set-Cookie");
  ASSERT_THAT(cookie, StartsWith("brelt_session="));

  http::ClientRequest page;
  page.url = "http://" + srv.Addr() + "/";
  page.headers.Add("Cookie", cookie.substr(0, cookie.find(';')));
  auto shown = c.Do(Context::Background(), page);
  ASSERT_TRUE(shown.has_value()) << shown.error().message();
  EXPECT_EQ(shown->status, 200);
  EXPECT_THAT(shown->body, HasSubstr("<meta name=\"brelt-token\" content=\"" + srv.Token() + "\">"));

  auto again = c.Do(Context::Background(), launch);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->status, 401);
}

TEST(WindowWithService, StaleTokenFileIsRefusedByTheService) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ServeProcess srv;
  ASSERT_TRUE(srv.ready()) << srv.Stderr();
  WriteText(srv.config().tokenPath(), std::string(64, 'a'));
  Outcome o = RunBrelt({"window", "--print"}, srv.config().env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "ОШИБКА: служба отказала в билете: HTTP 401\n");
}

namespace fs = std::filesystem;

// Waits until `ready` holds, for at most two minutes of a busy machine.
template <typename F>
bool Eventually(F ready) {
  for (int i = 0; i < 12000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

#ifndef _WIN32
// Another local user (nobody) reading every process's command line over and
// over, as anyone may through /proc, and noting every argument it sees, each
// once. It reads through setpriv, so what it sees is what the system shows
// another user, not what root could read.
class CmdlineWatcher {
 public:
  // Empty when a watcher can run here; else why not.
  static std::string Unavailable() {
    if (::geteuid() != 0) return "стать другим пользователем (setpriv) может только root";
    if (!fs::exists("/usr/bin/setpriv") || ::getpwnam("nobody") == nullptr || ::getgrnam("nogroup") == nullptr) {
      return "нет setpriv или пользователя nobody:nogroup";
    }
    return {};
  }

  CmdlineWatcher() {
    // Its own folder, which only it and root can write.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(watch());
    EXPECT_EQ(::chown(watch().c_str(), ::getpwnam("nobody")->pw_uid, ::getgrnam("nogroup")->gr_gid), 0);
    const std::string sweep =
        "while [ ! -e \"$1/stop\" ]; do cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' '\\n'; done | "
        "awk '!seen[$0]++ { print; fflush() }' >\"$1/seen\"";
    running_ = std::async(std::launch::async, [this, sweep] {
      return AsNobody({"sh", "-c", sweep, "watch", platform::PathToUtf8(watch())});
    });
    EXPECT_TRUE(Eventually([&] { return fs::exists(watch() / "seen"); }));
  }
  ~CmdlineWatcher() { Stop(); }

  bool Saw(std::string_view arg) const {
    const std::string seen = ReadText(watch() / "seen");
    for (std::string_view line : strings::Split(seen, '\n')) {
      if (line == arg) return true;
    }
    return false;
  }
  bool SawAnythingWith(std::string_view part) const {
    return ReadText(watch() / "seen").find(part) != std::string::npos;
  }

  void Stop() {
    if (!running_.valid()) return;
    WriteText(watch() / "stop", "");
    auto r = running_.get();
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }

  // Whether nobody can read the file.
  static bool CanRead(const fs::path& p) {
    auto r = AsNobody({"cat", platform::PathToUtf8(p)});
    return r.has_value() && r->exitCode == 0;
  }

 private:
  static Result<platform::ProcessResult> AsNobody(std::vector<std::string> command) {
    platform::ProcessSpec spec;
    spec.program = "setpriv";
    spec.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    spec.args.insert(spec.args.end(), command.begin(), command.end());
    return platform::Run(Context::Background().withTimeout(std::chrono::minutes(5)), spec);
  }
  fs::path watch() const { return dir_.path() / "watch"; }

  TempDir dir_;
  std::future<Result<platform::ProcessResult>> running_;
};
#endif

// `brelt window` without --print, with the stand-in opener held like a
// browser slow to start: the opener is handed the path of a private page in
// the user's folder and never the launch address, so no command line
// carries the ticket (on the host another real user watches every command
// line and tries to read the page); the page opens the window; and it is
// gone when the command ends: on the host an interrupt ends the wait at once,
// under wine (no signals) the ticket's life does.
TEST(WindowWithService, OpensThroughAPrivatePageThatGoesAway) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ServeProcess srv;
  ASSERT_TRUE(srv.ready()) << srv.Stderr();
  const fs::path state = srv.desktop().state();
  WriteText(state / "hold-opener", "");
#ifndef _WIN32
  std::optional<CmdlineWatcher> watcher;
  if (std::string why = CmdlineWatcher::Unavailable(); why.empty()) {
    watcher.emplace();
  } else {
    std::cerr << "другой пользователь не следит: " << why << "\n";
  }
#endif
  EnvList env = srv.config().env();
  for (auto& kv : srv.desktop().env()) env.push_back(kv);
  auto running = std::async(std::launch::async, [&] {
    return RunBrelt({"window"}, env, Context::Background().withTimeout(std::chrono::minutes(3)));
  });
  ASSERT_TRUE(Eventually([&] { return fs::exists(state / "opener-started"); })) << ReadText(state / "calls.log");

  // What the opener got: the page, in the user's own folder.
  std::string call;
  const std::string calls = ReadText(state / "calls.log");
  for (std::string_view line : strings::Split(calls, '\n')) {
    if (line.find("rundll32") == 0 || line.find("xdg-open") == 0) call = line;
  }
  const std::vector<std::string_view> args = strings::Split(call, '\t');
#ifdef _WIN32
  ASSERT_EQ(args.size(), 3u) << call;
  EXPECT_EQ(args[0], "rundll32");
  EXPECT_EQ(args[1], "url.dll,FileProtocolHandler");
#else
  ASSERT_EQ(args.size(), 2u) << call;
  EXPECT_EQ(args[0], "xdg-open");
  EXPECT_EQ(ReadText(state / "opened-modes"), "600 700\n");
#endif
  const fs::path page = platform::Utf8ToPath(args.back());
  EXPECT_EQ(page.parent_path(), srv.config().dir());
  EXPECT_TRUE(std::regex_match(platform::PathToUtf8(page.filename()), std::regex("window-launch-[0-9]+\\.html")))
      << call;
  EXPECT_TRUE(fs::exists(page));

  // The page holds the launch address, and the address opens the window.
  const std::string html = ReadText(state / "opened-page");
  std::smatch m;
  const std::regex href("<a href=\"http://" + std::regex_replace(srv.Addr(), std::regex("\\."), "\\.") +
                        "/launch\\?t&#61;([0-9a-f]{32})\">");
  ASSERT_TRUE(std::regex_search(html, m, href)) << html;
  const std::string ticket = m[1];
  const std::string url = "http://" + srv.Addr() + "/launch?t=" + ticket;
  EXPECT_EQ(calls.find(ticket), std::string::npos);
#ifndef _WIN32
  if (watcher) {
    ASSERT_TRUE(Eventually([&] { return watcher->Saw(platform::PathToUtf8(page)); }))
        << "другой пользователь так и не увидел командную строку открывателя";
    EXPECT_FALSE(CmdlineWatcher::CanRead(page));
    EXPECT_FALSE(CmdlineWatcher::CanRead(srv.config().tokenPath()));
  }
#endif
  http::Client c(20s);
  http::ClientRequest launch;
  launch.url = url;
  auto opened = c.Do(Context::Background(), launch);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->status, 200);
  EXPECT_TRUE(opened->headers.Get("Set-Cookie").starts_with("brelt_session="));

#ifndef _WIN32
  // Ctrl+C while the browser is still starting: the wait ends, the page goes.
  const int pid = std::stoi(ReadText(state / "opener-parent"));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
#endif
  WriteText(state / "release-opener", "");
  Outcome o = running.get();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "окно открывается в браузере; его ссылка действует 30 секунд, потом страница запуска удаляется "
            "(Ctrl+C — удалить сразу)\n");
  EXPECT_FALSE(fs::exists(page));
  for (const auto& entry : fs::directory_iterator(srv.config().dir())) {
    EXPECT_FALSE(platform::PathToUtf8(entry.path().filename()).starts_with("window-launch"))
        << platform::PathToUtf8(entry.path());
  }
#ifndef _WIN32
  if (watcher) {
    watcher->Stop();
    EXPECT_FALSE(watcher->SawAnythingWith(ticket)) << "билет виден другому пользователю";
  }
#endif
}

}  // namespace
}  // namespace brelt::testing
