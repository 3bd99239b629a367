/*
 * Runs a small helper program through the process layer and checks what comes back: output bytes,
 * exit codes and exact error texts. The fixture builds a spec for the helper, whose arguments are
 * commands it carries out in turn, so a test scripts its child on the command line. Most tests
 * pass that spec to Run and look at the result or the error; two use Launch, which does not wait
 * for the child. The last tests start no process and check the console text decoding and the
 * Windows quoting as plain functions. Children told to sleep for ten minutes make a missing kill
 * show up as a hang.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "unit/platform/test_support.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <signal.h>
#endif

namespace brelt::platform {
namespace {

using ::brelt::testing::IsOk;

using namespace std::chrono_literals;
using ::brelt::testing::ScopedEnv;
using ::brelt::testing::TempDir;

// Builds specs for the helper program and runs them. googletest creates a new fixture object for
// each test, so nothing set here carries over between tests.
class ProcessTest : public ::testing::Test {
 protected:
  // Returns a new spec by value with the program and arguments filled in; a test sets further
  // fields on its own copy before running it.
  ProcessSpec probe(std::vector<std::string> args) const {
    ProcessSpec spec;
    spec.program = probe_;
    spec.args = std::move(args);
    return spec;
  }

  // For runs that must succeed. A failure is recorded without ending the test, and an empty result
  // is returned, so the caller's comparisons still run and fail on their own without reading a
  // missing value.
  ProcessResult runOk(const ProcessSpec& spec) const {
    auto r = platform::Run(Context::Background(), spec);
    EXPECT_THAT(r, IsOk());
    return r.has_value() ? *r : ProcessResult{};
  }

  // Also part of the expected error texts below, since messages about a started process name the
  // program as it was given in the spec.
  std::string probe_ = testing::probePath();
};

TEST_F(ProcessTest, AwkwardArgumentsArriveUnchanged) {
  // Each of these breaks a naive quoting: blanks, quotes, backslashes before
  // a quote or at the end, empty arguments, non-ASCII text.
  std::vector<std::string> awkward = {
      "plain",          "with blank",         "tab\there",          "quote\"inside",  "\"",
      "",               "back\\slash",        "trailing\\",         "trailing two\\\\", "\\\"",
      "\\\\\"both\\\\\"", "a\\\\b c",          "  ",                 "кириллица с пробелом", "ёж\\",
      "--flag=value",   "%PATH%",             "x\"\"y",             "\\\\server\\share", "end"};
  // The first word tells the helper to print the arguments after it, one per line.
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), awkward.begin(), awkward.end());
  ProcessResult r = runOk(probe(args));
  std::string want;
  // An empty argument has to show up as an empty line. If the quoting dropped it, the later lines
  // would move up by one and the texts would differ.
  for (const auto& a : awkward) want += a + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(ProcessTest, OutputsSeparateOrCombined) {
  // The writes alternate between the two streams, so the combined run can show whether their order
  // survives.
  ProcessSpec spec = probe({"out", "один", "err", "два", "out", "три"});
  ProcessResult separate = runOk(spec);
  EXPECT_EQ(separate.out, "один\nтри\n");
  EXPECT_EQ(separate.err, "два\n");

  spec.combineOutput = true;
  // With one shared stream the middle line lands between the other two, which separate pipes could
  // not guarantee, and the error text stays empty.
  ProcessResult combined = runOk(spec);
  EXPECT_EQ(combined.out, "один\nдва\nтри\n");
  EXPECT_EQ(combined.err, "");
}

TEST_F(ProcessTest, LargeInputAndOutputsDoNotDeadlock) {
  // Larger than any pipe buffer in every direction at once.
  std::string input;
  // The condition counts bytes, not lines, so the input ends up at 3 MiB or slightly over.
  // Numbered lines differ from one another, so a lost or swapped block changes the comparison.
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += "строка " + std::to_string(i) + "\n";
  ProcessSpec spec = probe({"cat"});
  // The child echoes while it reads. A parent that wrote all the input before reading any output
  // would block on a full input pipe while the child blocked on a full output pipe.
  spec.stdinData = input;
  EXPECT_EQ(runOk(spec).out, input);

  // Two million bytes go to each stream. Reading one stream to its end before touching the other
  // would leave the child stuck on the unread one.
  ProcessResult both = runOk(probe({"big", "2000000"}));
  EXPECT_EQ(both.out, std::string(2000000, 'o'));
  EXPECT_EQ(both.err, std::string(2000000, 'e'));
}

TEST_F(ProcessTest, OutputLimitEndsAChildThatWritesMore) {
  // Past the bound the child is killed: without that the sleep after its
  // output would hold the run for ten minutes.
  ProcessSpec spec = probe({"big", "3000000", "sleep", "600000"});
  // 1 << 20 is 1,048,576 bytes, well under the 3,000,000 the child is asked to write to each
  // stream.
  spec.outputLimit = 1 << 20;
  auto r = platform::Run(Context::Background(), spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrOutputLimit)) << r.error().message();
  EXPECT_EQ(r.error().message(), "процесс " + probe_ + ": вывод программы больше допустимого");

  // Exactly at the bound is still a result.
  spec = probe({"big", "4096"});
  // The child writes 4096 bytes to both streams, 8192 in total, and the run still succeeds, so the
  // limit applies to each stream separately and not to their sum.
  spec.outputLimit = 4096;
  ProcessResult ok = runOk(spec);
  EXPECT_EQ(ok.out.size(), 4096u);
  EXPECT_EQ(ok.err.size(), 4096u);
}

TEST_F(ProcessTest, StandardInputEmptyUnlessGiven) {
  // No input is given, yet the copy command must reach the end of input at once for the next
  // command to print. A child that inherited the test's own standard input could wait there
  // forever.
  EXPECT_EQ(runOk(probe({"cat", "out", "конец"})).out, "конец\n");

  ProcessSpec spec = probe({"cat"});
  // Input that is given but empty must behave the same way: immediate end of input and no output.
  spec.stdinData = "";
  EXPECT_EQ(runOk(spec).out, "");
}

TEST_F(ProcessTest, ChildThatIgnoresInputStillFinishes) {
  ProcessSpec spec = probe({"out", "готово"});
  // 4 MiB cannot fit into a pipe, so the child exits while input is still unwritten. The broken
  // pipe must count neither as a failed run nor, on POSIX, end the test process through SIGPIPE.
  spec.stdinData = std::string(4 * 1024 * 1024, 'x');
  ProcessResult r = runOk(spec);
  EXPECT_EQ(r.out, "готово\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(ProcessTest, ExtraEnvironmentMergesOverParent) {
  ScopedEnv inherited("BRELT_PROBE_INHERITED", "от родителя");
  ScopedEnv replaced("BRELT_PROBE_REPLACED", "старое");
  ProcessSpec spec = probe({"env", "BRELT_PROBE_INHERITED", "env", "BRELT_PROBE_REPLACED", "env", "BRELT_PROBE_NEW"});
  // The three names cover the three cases: one set just in the parent is inherited, one set in
  // both takes the value given here, and one set just here is added.
  spec.extraEnv = {{"BRELT_PROBE_REPLACED", "новое"}, {"BRELT_PROBE_NEW", "значение с пробелом"}};
  EXPECT_EQ(runOk(spec).out, "от родителя\nновое\nзначение с пробелом\n");
}

TEST_F(ProcessTest, ExitCodesAreResults) {
  // A nonzero code is a normal result and not an error, and output written before the exit is
  // kept. 255 is the largest status a POSIX parent gets back from an ordinary exit.
  for (int code : {0, 1, 3, 42, 255}) {
    auto r = platform::Run(Context::Background(), probe({"out", "x", "exit", std::to_string(code)}));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->exitCode, code);
    EXPECT_EQ(r->out, "x\n");
  }
}

TEST_F(ProcessTest, WorkDirIsTheChildsCurrentFolder) {
  TempDir dir;
  ProcessSpec spec = probe({"pwd"});
  spec.workDir = PathToUtf8(dir.path());
  std::string out = runOk(spec).out;
  ASSERT_FALSE(out.empty());
  // Drops the newline the helper prints after the path. The check above comes first because size()
  // - 1 would wrap around on an empty string.
  auto got = Utf8ToPath(out.substr(0, out.size() - 1));
  // Compares the folders themselves and not their spelling, since a temporary folder may be
  // reached through a symbolic link and the child may report the resolved path.
  EXPECT_TRUE(std::filesystem::equivalent(got, dir.path())) << PathToUtf8(got);
}

// Best effort: it reports nothing to the caller, and on Windows a process that can no longer be
// opened is skipped.
void killProcess(long pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

TEST_F(ProcessTest, BackgroundGrandchildDoesNotHoldTheRun) {
  // The grandchild keeps the output pipes open for ten minutes; the run ends
  // with its child all the same and keeps everything the child wrote.
  auto r = platform::Run(Context::Background().withTimeout(120s), probe({"orphan", "out", "готово"}));
  ASSERT_THAT(r, IsOk());
  auto lines = strings::Split(r->out, '\n');
  // The output is the grandchild's process id, the text and a final newline, so splitting gives
  // three parts, the last one empty. The id is needed because the run leaves the grandchild alive
  // and the test has to end it.
  ASSERT_EQ(lines.size(), 3u) << r->out;
  long pid = std::stol(std::string(lines[0]));
  killProcess(pid);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(lines[1], "готово");
}

TEST_F(ProcessTest, ProgramNotFound) {
  ProcessSpec spec;
  // A bare name is searched for in PATH, while the full path further down is tried as it stands.
  // The two failures therefore have different texts.
  spec.program = "brelt-no-such-program";
  auto r = platform::Run(Context::Background(), spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "запуск brelt-no-such-program: программа не найдена в PATH");

  TempDir dir;
  spec.program = PathToUtf8(dir.path() / "missing");
  r = platform::Run(Context::Background(), spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "запуск " + spec.program + ": нет такого файла или каталога");
}

#ifndef _WIN32
TEST_F(ProcessTest, NotExecutable) {
  TempDir dir;
  auto path = dir.path() / "script";
  // Mode 0644 has no execute bit, so the file is found but may not be started. That must not be
  // reported as a missing file.
  ASSERT_TRUE(WriteFileAtomic(path, "#!/bin/sh\necho hi\n", 0644).has_value());
  ProcessSpec spec;
  spec.program = path.string();
  auto r = platform::Run(Context::Background(), spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "запуск " + spec.program + ": отказано в доступе");
}

// A child ended by a signal has no exit code of its own, so the run gives an error that names the
// signal instead of a result with an invented code.
TEST_F(ProcessTest, KilledBySignalIsAnError) {
  auto r = platform::Run(Context::Background(), probe({"signal"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "процесс " + probe_ + " завершён сигналом 9");
}
#endif

TEST_F(ProcessTest, CancelKillsChild) {
  CancelSource cancel;
  // Run blocks until its child ends, so it needs its own thread while this one cancels. The lambda
  // holds references to locals, which is sound because get() below waits for it before they go out
  // of scope.
  auto running = std::async(std::launch::async, [&] { return platform::Run(cancel.context(), probe({"sleep", "600000"})); });
  std::this_thread::sleep_for(200ms);  // usually lets the child start; either way the error is the same
  cancel.cancel();
  auto r = running.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().message();
  // Cancelling and running out of time are separate errors, and callers may tell them apart; the
  // deadline test below checks the opposite pair.
  EXPECT_FALSE(r.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(r.error().message(), "процесс " + probe_ + ": операция отменена");
}

TEST_F(ProcessTest, DeadlineKillsChild) {
  auto r = platform::Run(Context::Background().withTimeout(300ms), probe({"sleep", "600000"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
  EXPECT_FALSE(r.error().is(ErrCanceled));
}

TEST_F(ProcessTest, DoneContextStartsNothing) {
  CancelSource cancel;
  cancel.cancel();
  ProcessSpec spec;
  spec.program = "brelt-no-such-program";  // would fail differently if it were started
  auto r = platform::Run(cancel.context(), spec);
  ASSERT_FALSE(r.has_value());
  // The program does not exist, so getting the cancel error instead of the not-found one shows
  // that the context is checked first.
  EXPECT_TRUE(r.error().is(ErrCanceled));
}

TEST_F(ProcessTest, ConcurrentRunsKeepTheirOwnPipes) {
  // Long sleepers start while short runs come and go. A sleeper that got
  // hold of a short run's input pipe would keep that child waiting for the
  // end of its input until the run's deadline.
  CancelSource sleepers;
  std::vector<std::future<Result<ProcessResult>>> sleeping;
  // A worker hands back an empty string on success or a description of its first failure, which
  // leaves the checking to the main thread.
  std::vector<std::future<std::string>> workers;
  for (int w = 0; w < 6; ++w) {
    // The worker number is captured by value because the loop changes it while the threads are
    // already running.
    workers.push_back(std::async(std::launch::async, [&, w]() -> std::string {
      for (int i = 0; i < 10; ++i) {
        // Tags such as 2-7 are unique across workers and rounds, so output that strayed from
        // another run cannot match.
        std::string tag = std::to_string(w) + "-" + std::to_string(i);
        ProcessSpec spec = probe({"cat", "err", tag, "out", tag});
        spec.stdinData = "вход " + tag + "\n";
        // Generous: a loaded machine may be slow to start processes, and
        // a leaked pipe would hold the run until the sleepers end.
        auto r = platform::Run(Context::Background().withTimeout(120s), spec);
        if (!r.has_value()) return tag + ": " + r.error().message();
        if (r->out != "вход " + tag + "\n" + tag + "\n" || r->err != tag + "\n") return tag + ": " + r->out;
      }
      return "";
    }));
    // Started in the same loop as the workers, so that new sleepers appear while the short runs
    // are creating their pipes.
    sleeping.push_back(std::async(std::launch::async, [&] { return platform::Run(sleepers.context(), probe({"sleep", "600000"})); }));
  }
  // The workers must finish before the sleepers are cancelled. Ending the sleepers earlier would
  // close a leaked pipe and hide the very fault this test looks for.
  for (auto& w : workers) EXPECT_EQ(w.get(), "");
  sleepers.cancel();
  for (auto& s : sleeping) {
    auto r = s.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrCanceled));
  }
}

// An argument and the exact text the Windows quoting must turn it into.
struct QuoteCase {
  std::string arg;
  std::string quoted;
};

// Launch returns once the child is started; the child goes on alone.
TEST_F(ProcessTest, LaunchLeavesTheChildToItsWork) {
  TempDir dir;
  std::filesystem::path mark = dir.path() / "launched";
  ASSERT_THAT(Launch(Context::Background(), probe({"touch", PathToUtf8(mark)})), IsOk());
  // The child's own pace: wait for its file, not for a time.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The loop above also ends when its 60 seconds run out, so the file has to be checked once more.
  EXPECT_TRUE(std::filesystem::exists(mark));
}

TEST_F(ProcessTest, LaunchFailsLikeRunForAMissingProgramOrAnEndedContext) {
  ProcessSpec missing;
  missing.program = "brelt-no-such-program";
  EXPECT_THAT(Launch(Context::Background(), missing),
              ::brelt::testing::FailsWithMessage("запуск brelt-no-such-program: программа не найдена в PATH"));
  TempDir dir;
  std::filesystem::path mark = dir.path() / "launched";
  CancelSource cancel;
  cancel.cancel();
  EXPECT_THAT(Launch(cancel.context(), probe({"touch", PathToUtf8(mark)})), ::brelt::testing::FailsWith(ErrCanceled));
  // The helper would have created this file, so its absence shows that no child was started.
  EXPECT_FALSE(std::filesystem::exists(mark));
}

// Output that is not console text passes byte for byte, whatever it holds.
TEST_F(ProcessTest, OutputIsDecodedOnlyWhenConsoleTextIsAsked) {
  // 0x8e cannot begin a character in UTF-8, so these bytes are invalid as UTF-8 and any decoding
  // step would change them.
  const std::string cp866("\x8e\x98\x88\x81\x8a\x80", 6);
  ProcessResult raw = runOk(probe({"bytes", "8e988881" "8a80"}));
  EXPECT_EQ(raw.out, cp866);
  ProcessSpec utf8 = probe({"out", "ошибка: нет задачи"});
  // Asking for console text must leave output that is already valid UTF-8 as it is.
  utf8.consoleText = true;
  EXPECT_EQ(runOk(utf8).out, "ошибка: нет задачи\n");
}

TEST(ConsoleTextTest, ValidUtf8StaysAndConsoleCodePageIsDecoded) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The length counts the bytes: six for the first word, two for the colon and blank, three, one
  // blank and six more make 18.
  const std::string cp866("\x8e\x98\x88\x81\x8a\x80: \xad\xa5\xe2 \xa7\xa0\xa4\xa0\xe7\xa8", 18);
  const Case kCases[] = {
      {"ASCII", "ERROR: Access is denied.\r\n", "ERROR: Access is denied.\r\n"},
      {"UTF-8", "защита: включена ✅", "защита: включена ✅"},
#ifdef _WIN32
      {"cp866", cp866, "ОШИБКА: нет задачи"},
#else
      // No code-page tables here: the bytes come back as they are.
      {"cp866", cp866, cp866},
#endif
  };
  // The code page is passed explicitly, so the result does not depend on the machine's settings.
  // The UTF-8 row gets 866 as well and still comes back unchanged, so valid UTF-8 takes precedence
  // over the code page.
  for (const Case& c : kCases) EXPECT_EQ(DecodeConsoleText(c.bytes, 866), c.want) << c.name;
}

TEST(WindowsQuoting, QuotesOnlyWhatNeedsIt) {
  // Backslashes are doubled just where a quote follows them. In the row with a backslash and a
  // quote, the backslash becomes two and the quote gets one more, giving three before it. A
  // backslash at the end of a quoted argument is doubled so that it does not escape the closing
  // quote, while one before a blank stays single.
  const QuoteCase cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "back\\slash"},
      {"trailing\\ ", "\"trailing\\ \""},
      {"end \\", "\"end \\\\\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(BuildWindowsCommandLine("C:\\Program Files\\p.exe", {"a b", ""}),
            "\"C:\\Program Files\\p.exe\" \"a b\" \"\"");
  // The question mark, ampersand and comma mean nothing to the argument parser, so an argument
  // without blanks or quotes stays bare.
  EXPECT_EQ(BuildWindowsCommandLine("rundll32", {"url.dll,FileProtocolHandler", "http://127.0.0.1:1/x?t=a&b"}),
            "rundll32 url.dll,FileProtocolHandler http://127.0.0.1:1/x?t=a&b");
}

#ifdef _WIN32
// The system's own parser must give back every argument the quoting wrote.
TEST(WindowsQuoting, RoundTripsThroughCommandLineToArgvW) {
  const std::vector<std::string> args = {
      "",          " ",          "a b",         "\\",         "\\\\",           "\\\\\"",
      "a\\\"b",    "\"\"",       "\"a b\"",     "tab\t",      "x\\ y\\",        "кириллица \\\"",
      "\\\\server\\share\\",     "%VAR%",       "^&|<>",      "a\nb",           "end"};
  // Every prefix, so each argument is also tried in the last position.
  for (size_t n = 0; n <= args.size(); ++n) {
    // The bound is inclusive: n = 0 gives a command line with the program alone, and the last
    // round uses the full list.
    std::vector<std::string> prefix(args.begin(), args.begin() + static_cast<long>(n));
    // The path conversion serves here as a UTF-8 to UTF-16 conversion of the whole command line.
    std::wstring line = Utf8ToPath(BuildWindowsCommandLine("C:\\Program Files\\probe.exe", prefix)).wstring();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    // Starts at 1 because entry 0 is the program, which is compared separately. The strings are
    // copies, so they outlive the array.
    for (int i = 1; i < argc; ++i) got.push_back(PathToUtf8(std::filesystem::path(argv[i])));
    EXPECT_EQ(PathToUtf8(std::filesystem::path(argv[0])), "C:\\Program Files\\probe.exe");
    // The array and its strings are one block owned by the caller; it is freed after the last read
    // of argv.
    LocalFree(argv);
    EXPECT_EQ(got, prefix) << PathToUtf8(std::filesystem::path(line));
  }
}
#endif

}  // namespace
}  // namespace brelt::platform
