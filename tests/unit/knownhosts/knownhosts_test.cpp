/*
 * Tests the reading, scanning, writing and replacing of pinned SSH host keys, and the ssh options
 * that follow from the state of a pin file. Most tests work on text and temporary folders with a
 * canned scanner from answer, so no network is needed. The PinsAgainstSSHD tests run the real
 * scanner and ssh against a server of their own, and change its key or stop it to see that a pin
 * holds. Exact error texts are part of what is checked.
 */
#include "knownhosts/knownhosts.h"
#include "knownhosts/knownhosts_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/sshd_harness.h"
#include "sshtools/endpoint.h"
#include "sshtools/sshtools.h"
#include "support/support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace brelt::knownhosts {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::FailsWithSubstr;
using ::brelt::testing::IsOk;
using ::brelt::testing::ReadFile;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;
using ::testing::ElementsAre;

// Key type and blob as they stand after the host field of a known_hosts line; the tests put their
// own host names in front.
constexpr std::string_view kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJb0example0key0material0000000000000000";

// Permission bits of a file or folder, or -1 on Windows and when stat fails. No real mode is -1,
// so a missing file cannot pass a comparison by chance.
int modeOf(const fs::path& p) {
#ifdef _WIN32
  return -1;
#else
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
#endif
}

// Kept lines keep their own leading and trailing spaces, and each ends in one line feed even if
// the input's last line had none. Input with nothing to keep gives an empty string, not a lone
// line feed.
TEST(FilterKeyLines, DropsBlankAndCommentLinesKeepsTheRestAsRead) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"# 127.0.0.1:22 SSH-2.0-OpenSSH_9.2\n\n   \n\t# x\n", ""},
      {"a b c", "a b c\n"},
      {"a b c\r\n  d e f  \r\n", "a b c\n  d e f  \n"},
      {"x\r", "x\r\n"},  // a CR is dropped only before a LF
      {"one\n\n#c\ntwo\n", "one\ntwo\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(filterKeyLines(c.in), c.want) << c.in;
}

// The bound is 65536 bytes without the line feed. One byte more drops that line and everything
// after it, and what was read before is returned as usual.
TEST(FilterKeyLines, ALineOverTheBoundEndsTheReading) {
  std::string text = "first k v\n" + std::string(65536, 'x') + "\nlast k v\n";
  EXPECT_EQ(filterKeyLines(text), "first k v\n" + std::string(65536, 'x') + "\nlast k v\n");
  text = "first k v\n" + std::string(65537, 'x') + "\nlast k v\n";
  EXPECT_EQ(filterKeyLines(text), "first k v\n");
}

// The tool's output wins if it holds any text; blank output falls back to the run error. Either
// one is cut to its first line and trimmed.
TEST(FirstLine, ErrorOutputFirstElseRunError) {
  EXPECT_EQ(firstLine("  getaddrinfo x: Name or service not known\nmore\n", "код выхода 1"),
            "getaddrinfo x: Name or service not known");
  EXPECT_EQ(firstLine(" \n\t", "запуск ssh-keyscan: нет файла\nдалее"), "запуск ssh-keyscan: нет файла");
}

TEST(HasHostKey, PatternsForDefaultAndOtherPorts) {
  std::string lines = "srv.example.com,203.0.113.5 " + std::string(kKey) + "\n" + "[10.0.0.1]:2222 " +
                      std::string(kKey) + "\n" + "|1|hashed= " + std::string(kKey) + "\n" +
                      "@cert-authority *.example.org " + std::string(kKey) + "\n" + "short.example k\n";
  struct Case {
    std::string_view host;
    int port;
    bool want;
  } cases[] = {
      {"srv.example.com", 22, true},  {"203.0.113.5", 22, true},   {"203.0.113.5", 0, true},
      {"srv.example.com", 2222, false}, {"10.0.0.1", 2222, true},  {"10.0.0.1", 22, false},
      {"10.0.0.1", 2223, false},      {"[10.0.0.1]:2222", 22, true}, {"*.example.org", 22, false},
      {"short.example", 22, false},   {"SRV.example.com", 22, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasHostKey(lines, c.host, c.port), c.want) << c.host << ":" << c.port;
  EXPECT_FALSE(HasHostKey("  # srv.example.com " + std::string(kKey) + "\n", "srv.example.com", 22));
}

// There are three states. Without a path ssh keeps its own file; with a path that holds no key
// yet, new keys are accepted and go to that file; once the file holds a key, only that key is
// accepted.
TEST(StrictOpts, ByPinState) {
  TempDir dir;
  EXPECT_THAT(StrictOpts(""), ElementsAre("-o", "StrictHostKeyChecking=accept-new"));
  auto missing = dir / "missing";
  EXPECT_THAT(StrictOpts(missing), ElementsAre("-o", "StrictHostKeyChecking=accept-new", "-o",
                                               "UserKnownHostsFile=" + missing.string()));
  auto empty = dir / "empty";
  WriteFile(empty, "");
  EXPECT_FALSE(Pinned(empty));
  EXPECT_THAT(StrictOpts(empty), ElementsAre("-o", "StrictHostKeyChecking=accept-new", "-o",
                                             "UserKnownHostsFile=" + empty.string()));
  auto pin = dir / "known_hosts";
  WriteFile(pin, "h " + std::string(kKey) + "\n");
  EXPECT_TRUE(Pinned(pin));
  EXPECT_THAT(StrictOpts(pin),
              ElementsAre("-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + pin.string()));
  EXPECT_FALSE(Pinned(dir.path()));  // a folder is not a pin
}

// A scanner that returns fixed text and ignores the host and port it is asked for, so a test can
// feed in an answer for the wrong address. The text is captured by value and lives as long as the
// function object.
ScanFunc answer(std::string out) {
  return [out](const Context&, std::string_view, int) -> Result<std::string> { return out; };
}

// Two refusals with different texts: nothing left after filtering, and keys that belong to another
// port, here 2223 for 2222.
TEST(ScanAndPin, RefusesScansWithoutAKeyForThisHostAndPort) {
  TempDir dir;
  auto pin = dir / "cfg" / "known_hosts";
  EXPECT_THAT(ScanAndPin(Context::Background(), pin, "10.0.0.1", 2222, answer("# 10.0.0.1:2222 SSH-2.0\n\n")),
              FailsWithMessage("knownhosts: сканер не вернул host-ключ для 10.0.0.1:2222 (пин не записан)"));
  EXPECT_THAT(ScanAndPin(Context::Background(), pin, "10.0.0.1", 2222,
                         answer("[10.0.0.1]:2223 " + std::string(kKey) + "\n")),
              FailsWithMessage("knownhosts: в выводе сканера нет записи для 10.0.0.1:2222"));
  EXPECT_FALSE(fs::exists(pin));
  // The parent folder is missing too, so the answer is checked before anything is created on disk.
  EXPECT_FALSE(fs::exists(dir / "cfg"));
}

TEST(ScanAndPin, ScanErrorIsReturnedUnchanged) {
  TempDir dir;
  ScanFunc failing = [](const Context&, std::string_view, int) -> Result<std::string> {
    return Fail("ssh-keyscan h: соединение отклонено");
  };
  // The scanner's error already names its tool and host, so no "knownhosts:" prefix is put before
  // it.
  EXPECT_THAT(ScanAndPin(Context::Background(), dir / "p", "h", 22, failing),
              FailsWithMessage("ssh-keyscan h: соединение отклонено"));
}

TEST(ScanAndPin, WritesTheWholePinWithPrivateModes) {
  TempDir dir;
  auto pin = dir / "a" / "b" / "known_hosts";
  WriteFile(dir / "a" / "b" / "known_hosts", "old.example " + std::string(kKey) + "\n");
  std::string line = "[10.0.0.1]:2222 " + std::string(kKey);
  ASSERT_THAT(ScanAndPin(Context::Background(), pin, "10.0.0.1", 2222, answer("# banner\r\n" + line)), IsOk());
  EXPECT_EQ(ReadFile(pin), line + "\n");  // replaced, not appended; final LF added
  // The pin is written under this temporary name first, and a successful call must leave none
  // behind.
  EXPECT_FALSE(fs::exists(fs::path(pin.string() + ".tmp")));
#ifndef _WIN32
  EXPECT_EQ(modeOf(pin), 0600);
  // The folders a/b were there before the call, so the modes of folders that ScanAndPin makes
  // itself need a fresh tree.
  TempDir fresh;
  auto deep = fresh / "x" / "y" / "known_hosts";
  ASSERT_THAT(ScanAndPin(Context::Background(), deep, "10.0.0.1", 2222, answer(line)), IsOk());
  EXPECT_EQ(modeOf(fresh / "x" / "y"), 0700);
  EXPECT_EQ(modeOf(fresh / "x"), 0700);
  EXPECT_EQ(modeOf(deep), 0600);
#endif
}

// A plain file in the place of a parent folder breaks the folder step, and a folder under the
// temporary name breaks the write step. The two prefixes tell them apart.
TEST(ScanAndPin, FolderAndWriteFailuresNameTheirStep) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  std::string line = "h " + std::string(kKey) + "\n";
  EXPECT_THAT(ScanAndPin(Context::Background(), dir / "file" / "sub" / "known_hosts", "h", 22, answer(line)),
              FailsWithSubstr("knownhosts: каталог пина: "));
  fs::create_directories(dir / "pin.tmp");  // the temporary name is taken by a folder
  EXPECT_THAT(ScanAndPin(Context::Background(), dir / "pin", "h", 22, answer(line)),
              FailsWithSubstr("knownhosts: запись пина: "));
}

TEST(WritePin, FiltersAndEndsWithLineFeed) {
  TempDir dir;
  auto pin = dir / "k" / "known_hosts";
  ASSERT_THAT(WritePin(pin, "# c\n\nh1 " + std::string(kKey) + "\nh2 " + std::string(kKey)), IsOk());
  EXPECT_EQ(ReadFile(pin), "h1 " + std::string(kKey) + "\nh2 " + std::string(kKey) + "\n");
#ifndef _WIN32
  EXPECT_EQ(modeOf(pin), 0600);
  EXPECT_EQ(modeOf(dir / "k"), 0700);
#endif
  EXPECT_THAT(WritePin(pin, "\n  \n# only comments\n"), FailsWithMessage("knownhosts: пустые строки пина"));
  // A refused write leaves the earlier pin byte for byte as it was.
  EXPECT_EQ(ReadFile(pin), "h1 " + std::string(kKey) + "\nh2 " + std::string(kKey) + "\n");
  fs::create_directories(dir / "p.tmp");
  auto r = WritePin(dir / "p", "h " + std::string(kKey));
  ASSERT_FALSE(r.has_value());
  // WritePin hands on a failed write without a prefix, while ScanAndPin puts its own "knownhosts:
  // запись пина: " in front.
  EXPECT_THAT(r.error().message(), ::testing::Not(::testing::StartsWith("knownhosts:")));
}

TEST(ReplaceHostKeys, OnlyThatHostAndPortChange) {
  const std::string key(kKey);
  const std::string fresh = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFreshKeyOfTheMovedServer";
  struct Case {
    const char* name;
    std::string before;  // empty: no pin yet
    std::string lines;
    std::string want;
  };
  const Case cases[] = {
      {"no pin yet", "", "[10.0.0.9]:2222 " + fresh + "\n", "[10.0.0.9]:2222 " + fresh + "\n"},
      {"other hosts stay, the address's old key goes",
       "logs.example " + key + "\n[10.0.0.9]:2222 " + key + "\n10.0.0.9 " + key + "\n",
       "[10.0.0.9]:2222 " + fresh + "\n",
       "logs.example " + key + "\n10.0.0.9 " + key + "\n[10.0.0.9]:2222 " + fresh + "\n"},
      {"a line naming the address among others keeps the others",
       "logs.example,[10.0.0.9]:2222 " + key + "\n", "[10.0.0.9]:2222 " + fresh,
       "logs.example " + key + "\n[10.0.0.9]:2222 " + fresh + "\n"},
      {"hashed names, markers and the new lines' other hosts are left as they are",
       "|1|c2FsdA==|aGFzaA== " + key + "\n@revoked [10.0.0.9]:2222 " + key + "\n",
       "# from ssh\n[10.0.0.9]:2222 " + fresh + "\nelsewhere " + fresh + "\n",
       "|1|c2FsdA==|aGFzaA== " + key + "\n@revoked [10.0.0.9]:2222 " + key + "\n[10.0.0.9]:2222 " + fresh + "\n"},
      {"port 22 is the bare host", "10.0.0.9 " + key + "\n[10.0.0.9]:2222 " + key + "\n", "10.0.0.9 " + fresh + "\n",
       "[10.0.0.9]:2222 " + key + "\n10.0.0.9 " + fresh + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path pin = dir / "vpn-brelt" / "known_hosts";
    // With no earlier pin the folder is not made either, so ReplaceHostKeys has to create it.
    if (!c.before.empty()) {
      fs::create_directories(pin.parent_path());
      WriteFile(pin, c.before);
    }
    // The port follows from the new lines: those with "]:2222" are replaced at 2222, and the last
    // case, with a bare host, at 22.
    int port = c.lines.find("]:2222") != std::string::npos ? 2222 : 22;
    ASSERT_THAT(ReplaceHostKeys(pin, c.lines, "10.0.0.9", port), IsOk());
    EXPECT_EQ(ReadFile(pin), c.want);
#ifndef _WIN32
    EXPECT_EQ(modeOf(pin), 0600);
#endif
  }
}

TEST(ReplaceHostKeys, NothingForThatHostLeavesThePinAlone) {
  TempDir dir;
  const std::string before = "logs.example " + std::string(kKey) + "\n";
  WriteFile(dir / "known_hosts", before);
  // Empty text, a comment alone and a key for another host are all refused. Writing any of them
  // would drop the old key with none to take its place.
  for (const std::string& lines : {std::string(), std::string("# only a comment\n"), "other " + std::string(kKey)}) {
    EXPECT_THAT(ReplaceHostKeys(dir / "known_hosts", lines, "10.0.0.9", 2222),
                FailsWithMessage("knownhosts: в новых строках нет ключа для 10.0.0.9:2222 (пин не менялся)"));
  }
  EXPECT_EQ(ReadFile(dir / "known_hosts"), before);
}

TEST(ScanKeyscan, RefusesAHostThatLooksLikeAnOption) {
  // ssh-keyscan would take a host with a leading dash for an option, so the name is refused with
  // an error that quotes it.
  EXPECT_THAT(ScanKeyscan(Context::Background(), "-v", 22),
              FailsWithMessage("ssh-keyscan -v: адрес сервера \"-v\" не может начинаться с «-»"));
  EXPECT_THAT(ScanKeyscan(Context::Background(), "a b", 22), FailsWith(sshtools::ErrBadEndpoint));
}

// The scanner and the pins against a real OpenSSH server.
class PinsAgainstSSHD : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELT_SKIP_WITHOUT_SSHD();
    // Each test gets its own server, so a new key or a stop in one does not reach the others.
    server_ = std::make_unique<testing::SSHServer>();
    ASSERT_TRUE(server_->running());
  }
  // ssh with the key-only set and the pin's options, running `true`.
  Result<platform::ProcessResult> connect(const fs::path& pin) {
    sshtools::Endpoint ep{.Host = server_->host(), .Port = server_->port(), .User = server_->user(),
                          .KeyPath = server_->clientKey(), .KnownHostsPath = pin, .ConnectTimeout = 5};
    return ep.Run(Context::Background(), ep.SSH("true"));
  }
  std::unique_ptr<testing::SSHServer> server_;
};

TEST_F(PinsAgainstSSHD, ScanAndPinRecordsTheServersKey) {
  TempDir dir;
  auto pin = dir / "vpn-brelt" / "known_hosts";
  ASSERT_THAT(ScanAndPin(Context::Background(), pin, server_->host(), server_->port(), ScanKeyscan), IsOk());
  EXPECT_EQ(ReadFile(pin), server_->knownHostsLine());
  EXPECT_EQ(modeOf(pin), 0600);
  EXPECT_EQ(modeOf(dir / "vpn-brelt"), 0700);
  EXPECT_THAT(StrictOpts(pin), ElementsAre("-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + pin.string()));
  EXPECT_THAT(connect(pin), IsOk());

  // The server now answers with another key at the same address. The connection must fail with
  // ErrHostKeyChanged, and the pin must not follow the new key.
  ASSERT_TRUE(server_->RestartWithNewHostKey());
  auto refused = connect(pin);
  EXPECT_THAT(refused, FailsWith(sshtools::ErrHostKeyChanged));
  EXPECT_NE(ReadFile(pin), server_->knownHostsLine());
}

TEST_F(PinsAgainstSSHD, AcceptNewRecordsTheFirstKeyOnly) {
  TempDir dir;
  auto pin = dir / "known_hosts";
  // The pin file does not exist yet, so ssh accepts the key it meets and records it there. That
  // makes the file a pin, and the connection after the key change fails.
  ASSERT_THAT(connect(pin), IsOk());
  EXPECT_TRUE(Pinned(pin));
  // Compared from the first space on, that is type and blob, so the form in which ssh writes the
  // host field does not matter.
  EXPECT_THAT(ReadFile(pin), ::testing::HasSubstr(server_->knownHostsLine().substr(server_->knownHostsLine().find(' '))));
  ASSERT_TRUE(server_->RestartWithNewHostKey());
  EXPECT_FALSE(connect(pin).has_value());
}

TEST_F(PinsAgainstSSHD, ScanOfAStoppedServerFailsWithTheScannersWords) {
  // Kept for the calls made while the server is down. The scan after Start uses the same port and
  // succeeds, which ties the failure to the stop.
  int port = server_->port();
  server_->Stop();
  auto r = ScanKeyscan(Context::Background(), "127.0.0.1", port);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("ssh-keyscan 127.0.0.1: "));
  TempDir dir;
  EXPECT_FALSE(ScanAndPin(Context::Background(), dir / "p", "127.0.0.1", port, ScanKeyscan).has_value());
  EXPECT_FALSE(fs::exists(dir / "p"));
  ASSERT_TRUE(server_->Start());
  EXPECT_THAT(ScanKeyscan(Context::Background(), "127.0.0.1", port), IsOk());
}

}  // namespace
}  // namespace brelt::knownhosts
