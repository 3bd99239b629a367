// The command line as a user meets it: recognised sub-commands, the usage
// line, exit codes and failure prefixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
// POSIX leaves it to the program to declare environ; posix_spawn below passes it on, so the child
// runs with the test's own environment.
extern char** environ;
#endif

#include "platform/paths.h"
#include "platform/process.h"

#include "harness.h"

namespace brelt::testing {
namespace {

// Compared whole with standard error, closing line break included, so any change to the printed
// usage has to be repeated here byte for byte. The literals join without a separator: a piece that
// ends mid-command must keep its trailing space or quote exactly as it is.
const std::string kUsageLine =
    "использование: brelt version | brelt platform | brelt check-config <client.json> | brelt serve [client.json] | "
    "brelt window [--print] | brelt heal [client.json] | brelt install-watchdog | brelt uninstall-watchdog | "
    "brelt unprotect | brelt keygen [--priv-out f] [--pub-out f] | brelt sign --key <privkey> --op <op> [--arg "
    "k=v]... [--ttl 5m] | brelt sign-update --key <privkey> --version x.y.z --stage canary|fleet --binary <файл> "
    "[--platform os/arch] [--url ...] [--allow-downgrade] | brelt apply-update --manifest <файл> --binary <файл> "
    "[--role canary|fleet] [--target <путь>] | brelt rollback-update [--target <путь>] | brelt onboard --client "
    "<client.json> --brelt-binary <файл> --web-root <каталог> [--box-root ...] [--ssh-host ...]\n";

// The name becomes the suffix of the generated test's name, so it must be unique within the suite
// and hold only ASCII letters and digits.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

// Misuse is kept apart from failure: exit code 2 with the usage line here, exit code 1 with an
// error prefix in the tests below. Standard output must stay empty, so a script reading it never
// takes the usage text for a result.
TEST_P(UsageTest, PrintsUsageAndExits2) {
  Outcome o = RunBrelt(GetParam().args);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, kUsageLine);
  EXPECT_EQ(o.out, "");
}

// The capitalised cases pin down that names match by exact case. EmptyName passes one empty
// argument, while NoArguments passes none; both must end in the usage line. HelpWithArgument shows
// that help takes no topic, even the name of a real sub-command.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, UsageTest,
    ::testing::Values(UsageCase{"NoArguments", {}}, UsageCase{"Unknown", {"frobnicate"}},
                      UsageCase{"VersionWithArgument", {"version", "x"}},
                      UsageCase{"PlatformWithArgument", {"platform", "x"}},
                      UsageCase{"CapitalisedVersion", {"Version"}},
                      UsageCase{"CapitalisedCheckConfig", {"Check-config", "a.json"}},
                      UsageCase{"CheckConfigWithoutPath", {"check-config"}},
                      UsageCase{"CheckConfigWithTwoPaths", {"check-config", "a.json", "b.json"}},
                      UsageCase{"InstallWatchdogWithArgument", {"install-watchdog", "x"}},
                      UsageCase{"UninstallWatchdogWithArgument", {"uninstall-watchdog", "x"}},
                      UsageCase{"EmptyName", {""}}, UsageCase{"HelpWithArgument", {"help", "serve"}}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// `brelt help` lists every sub-command of the usage line, one a line with
// a description, and succeeds; the usage line stays what it was.
TEST(CliTest, HelpListsEverySubCommandOnALineOfItsOwn) {
  for (const char* spelling : {"help", "--help", "-h"}) {
    SCOPED_TRACE(spelling);
    Outcome o = RunBrelt({spelling});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    std::vector<std::string> lines;
    // Splits by hand so that a last line without a line break still counts: for "a\nb" the second
    // search finds nothing, end becomes 3, "b" is stored, and at becomes 4, which ends the loop.
    for (size_t at = 0; at < o.out.size();) {
      size_t end = o.out.find('\n', at);
      if (end == std::string::npos) end = o.out.size();
      lines.push_back(o.out.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_FALSE(lines.empty());
    // This list is kept by hand and is not derived from kUsageLine, so a new sub-command has to be
    // added to both.
    for (const char* name : {"version", "platform", "check-config", "serve", "window", "heal", "install-watchdog",
                             "uninstall-watchdog", "unprotect", "keygen", "sign", "sign-update", "apply-update",
                             "rollback-update", "onboard"}) {
      SCOPED_TRACE(name);
      const std::string start = std::string("  brelt ") + name;
      // The name must be followed by a space or the end of the line. Otherwise "sign" would be
      // satisfied by the line of "sign-update", where the next character is '-', and a missing
      // "sign" line would go unnoticed.
      auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(start, 0) == 0 && (l.size() == start.size() || l[start.size()] == ' ');
      });
      // Fatal on purpose, since the next check dereferences the iterator.
      ASSERT_NE(line, lines.end()) << o.out;
      // A description follows the command, in Russian.
      EXPECT_NE(line->find_first_of("абвгдеёжзийклмнопрстуфхцчшщъыьэюя"), std::string::npos) << *line;
    }
  }
}

TEST(CliTest, VersionAndPlatform) {
  Outcome v = RunBrelt({"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "0.0.1\n");
  EXPECT_EQ(v.err, "");

  Outcome p = RunBrelt({"platform"});
  EXPECT_EQ(p.code, 0);
  // The expected name is the same in both the Windows and the POSIX build of this test; it does
  // not follow the host.
  EXPECT_EQ(p.out, "windows\n");
}

TEST(CliTest, CheckConfigAcceptsTheExampleProfile) {
  Outcome o = RunBrelt({"check-config", platform::PathToUtf8(SourceDir() / "examples" / "client.json")});
  EXPECT_EQ(o.code, 0) << o.err;
  // Only the beginning is fixed, so the client named in the example can change without breaking
  // the test.
  EXPECT_EQ(o.out.rfind("ok: клиент ", 0), 0u) << o.out;
}

TEST(CliTest, CheckConfigReportsEveryProblemWithThePrefix) {
  TempDir dir;
  auto path = dir.path() / "bad.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before brelt opens it. The profile has three faults: no client_id, no domain, and port
  // 70000. All three must come back in one message, joined by "; ", the missing fields first.
  std::ofstream(path, std::ios::binary) << (R"({"schema_version":1,"brand":{"name":"B","client_name":"C"},"server":{"address":"a","port":70000},)"
             R"("keys":{"vless_uuid":"123e4567-e89b-12d3-a456-426614174000","reality_public_key":"k",)"
             R"("reality_short_id":"s","update_signing_public_key":"u"},)"
             R"("logs_server":{"host":"h","port":22,"ssh_user":"u"}})");
  Outcome o = RunBrelt({"check-config", platform::PathToUtf8(path)});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "ОШИБКА: схема клиента не прошла проверку: обязательное поле отсутствует: client_id; "
            "обязательное поле отсутствует: domain; поле server.port: порт вне 1..65535: 70000\n");
}

// check-config once passed a logs server user or host that ssh would read as
// an option, which serve then refused; both refuse it now, with one message.
TEST(CliTest, CheckConfigAndServeRefuseAnSSHDestinationLikeAnOption) {
  TempDir dir;
  std::string example = ReadText(SourceDir() / "examples" / "client.json");
  struct Case {
    const char* name;
    std::string from, to, want;
  };
  // Each `from` must match the example's text exactly, down to the space after the colon.
  const Case cases[] = {
      {"user", R"("ssh_user": "brelt-ivanov")", R"("ssh_user": "-oProxyCommand=touch /tmp/x")",
       "ОШИБКА: схема клиента не прошла проверку: поле logs_server.ssh_user: недопустимое имя пользователя "
       "\"-oProxyCommand=touch /tmp/x\"\n"},
      {"host", R"("host": "logs.corvanta.example")", R"("host": "-oLocalCommand=x")",
       "ОШИБКА: схема клиента не прошла проверку: поле logs_server.host: недопустимое имя сервера "
       "\"-oLocalCommand=x\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy, so a profile carries one fault and the message can be
    // compared whole.
    std::string text = example;
    size_t at = text.find(c.from);
    // If the example is reworded, the test stops here instead of running brelt on an unchanged
    // profile.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    auto path = dir.path() / (std::string(c.name) + ".json");
    WriteText(path, text);
    for (const char* sub : {"check-config", "serve"}) {
      SCOPED_TRACE(sub);
      Outcome o = RunBrelt({sub, platform::PathToUtf8(path)});
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, c.want);
    }
  }
}

// The reader used to keep the last of two `keys` objects, so a private key in
// the first one passed.
TEST(CliTest, CheckConfigRefusesARepeatedName) {
  TempDir dir;
  auto path = dir.path() / "twice.json";
  std::string example = ReadText(SourceDir() / "examples" / "client.json");
  size_t brace = example.find('{');
  ASSERT_NE(brace, std::string::npos);
  // Goes in right after the opening brace, so this object comes before the example's own `keys`;
  // the trailing comma keeps the text valid JSON.
  example.insert(brace + 1, R"("keys":{"update_signing_private_key":"c2VjcmV0"},)");
  WriteText(path, example);
  Outcome o = RunBrelt({"check-config", platform::PathToUtf8(path)});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "ОШИБКА: схема клиента: поле \"keys\" указано больше одного раза\n");
}

TEST(CliTest, CheckConfigMissingFile) {
  TempDir dir;
  // The Cyrillic name also takes a non-ASCII path through the command line.
  Outcome o = RunBrelt({"check-config", platform::PathToUtf8(dir.path() / platform::Utf8ToPath("нет.json"))});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.rfind("ОШИБКА: схема клиента: ", 0), 0u) << o.err;
}

// Runs brelt with a standard output that takes no byte: /dev/full on POSIX,
// a pipe whose reading end is already closed on Windows. Standard error goes
// to a file and comes back in `err`.
Outcome RunBreltWithLostOutput(const std::vector<std::string>& args) {
  // Holds the child's standard error, so it must live until the file is read at the end.
  TempDir dir;
  std::filesystem::path errPath = dir.path() / "stderr.txt";
  Outcome o;
#ifdef _WIN32
  // TRUE makes the handles created with these attributes inheritable; without it the child could
  // not use them.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0));
  // Must come before the child starts: an inherited reading end would keep the pipe open, and
  // writes would succeed instead of failing.
  CloseHandle(readEnd);
  HANDLE errFile = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  // Without this flag Windows ignores the three handles set below.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeEnd;
  si.hStdError = errFile;
  std::string line = platform::BuildWindowsCommandLine(platform::PathToUtf8(BreltPath()), args);
  // CreateProcessW may write into the command line it is given, hence a local, mutable wide
  // string.
  std::wstring wline = platform::Utf8ToPath(line).wstring();
  PROCESS_INFORMATION pi{};
  bool started = CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  EXPECT_TRUE(started) << GetLastError();
  CloseHandle(writeEnd);
  CloseHandle(errFile);
  if (started) {
    // Before the process ends, GetExitCodeProcess would report STILL_ACTIVE rather than the real
    // code.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    o.code = static_cast<int>(code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
#else
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Opening /dev/full succeeds and each write to it fails with ENOSPC, so the child starts
  // normally and meets the error only when it writes or flushes.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string exe = BreltPath().string();
  std::vector<char*> argv{exe.data()};
  std::vector<std::string> copy = args;
  // argv holds bare pointers into `copy`, so the loop takes references and `copy` must outlive the
  // spawn call.
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, so rc is compared with
  // 0.
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  int status = 0;
  // If the child did not start or was killed by a signal, o.code keeps its initial value.
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.code = WEXITSTATUS(status);
#endif
  o.err = ReadText(errPath);
  return o;
}

struct LostOutputCase {
  std::string_view name;
  std::vector<std::string> args;
  std::string err;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LostOutputCase; without it a failure would print the struct as raw bytes.
void PrintTo(const LostOutputCase& c, std::ostream* os) { *os << c.name; }

class LostOutputTest : public ::testing::TestWithParam<LostOutputCase> {};

// What the user relies on never reached them: the sub-command fails.
TEST_P(LostOutputTest, FailsWithTheErrorPrefix) {
  const LostOutputCase& c = GetParam();
  Outcome o = RunBreltWithLostOutput(c.args);
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_EQ(o.err, c.err);
}

// The common tail of the messages. A sub-command may put its own words before it, as keygen does
// to say that the private key was lost.
const std::string kLost = "стандартный вывод не записан (запись или сброс не удались)";

// Each command line is one that would otherwise succeed, with a real seed for sign and the valid
// example for check-config, so the lost output is the only cause of exit code 1.
INSTANTIATE_TEST_SUITE_P(
    Cli, LostOutputTest,
    ::testing::Values(
        LostOutputCase{"KeygenPrivateKey", {"keygen"}, "ОШИБКА: приватный ключ: " + kLost + "\n"},
        LostOutputCase{"SignEnvelope",
                       {"sign", "--key", platform::PathToUtf8(SourceDir() / "tests" / "unit" / "command" / "testdata" /
                                                              "operator-test.seed"),
                        "--op", "reconnect"},
                       "ОШИБКА: " + kLost + "\n"},
        LostOutputCase{"Version", {"version"}, "ОШИБКА: " + kLost + "\n"},
        LostOutputCase{"CheckConfig",
                       {"check-config", platform::PathToUtf8(SourceDir() / "examples" / "client.json")},
                       "ОШИБКА: " + kLost + "\n"}),
    [](const ::testing::TestParamInfo<LostOutputCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brelt::testing
