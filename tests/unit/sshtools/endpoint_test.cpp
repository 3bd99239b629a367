/*
 * Checks how an SSH endpoint is validated, turned into command lines for ssh, scp and ssh-keyscan,
 * and how tool failures become one Russian line for the user. The first tests compare argument
 * vectors, environments and messages built in memory, with at most a known_hosts file on disk. The
 * fixture tests at the end, built only outside Windows, drive Run and Upload against local OpenSSH
 * servers. They start from a pin path that does not exist yet, so the first successful connection
 * writes the host key and later steps rely on it. Expected texts are compared exactly, so
 * rewording a message or reordering options means changing the tables here too.
 */
#include "sshtools/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "integration/sshd_harness.h"
#include "sshtools/sshtools.h"
#include "support/support.h"

namespace brelt::sshtools {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// Baseline for log-in by key. Port 22 makes Name() return the bare host, and the empty
// KnownHostsPath means no pin file; tests that need either copy the value and change it.
Endpoint keyEndpoint() {
  return {.Host = "srv.example", .Port = 22, .User = "root", .KeyPath = "/keys/id", .KnownHostsPath = {}};
}

// Rows name only the fields that matter and leave the others at their defaults. The password row
// sets no Port and must pass, so the default port has to stay within 1..65535. A host or user
// starting with a dash is refused because ssh and scp would read it as an option, and a slash in
// the host would make scp take its target for a local path.
TEST(EndpointValidate, OneRuleForEveryCaller) {
  struct Case {
    std::string_view name;
    Endpoint ep;
    std::string_view want;  // empty: valid
  } cases[] = {
      {"key log-in", keyEndpoint(), ""},
      {"IPv6 literal", {.Host = "::1", .Port = 2222, .User = "u", .KeyPath = "k"}, ""},
      {"password log-in needs no key", {.Host = "203.0.113.5", .User = "root", .Askpass = "/a/askpass.sh"}, ""},
      {"no host", {.Host = "", .User = "u", .KeyPath = "k"}, "не задан адрес сервера"},
      {"no user", {.Host = "h", .User = "", .KeyPath = "k"}, "не задан пользователь ssh"},
      {"port 0", {.Host = "h", .Port = 0, .User = "u", .KeyPath = "k"}, "порт ssh вне 1..65535: 0"},
      {"port 65536", {.Host = "h", .Port = 65536, .User = "u", .KeyPath = "k"}, "порт ssh вне 1..65535: 65536"},
      {"no key", {.Host = "h", .User = "u"}, "не задан SSH-ключ (вход только по ключу)"},
      {"host as option", {.Host = "-oProxyCommand=x", .User = "u", .KeyPath = "k"},
       "адрес сервера и пользователь не могут начинаться с «-»"},
      {"user as option", {.Host = "h", .User = "-l", .KeyPath = "k"},
       "адрес сервера и пользователь не могут начинаться с «-»"},
      {"blank in host", {.Host = "a b", .User = "u", .KeyPath = "k"},
       "недопустимый адрес сервера \"a b\" (IPv6 пишется без скобок)"},
      {"bracketed IPv6", {.Host = "[::1]", .User = "u", .KeyPath = "k"},
       "недопустимый адрес сервера \"[::1]\" (IPv6 пишется без скобок)"},
      {"scp would read a local path", {.Host = "evil/x", .User = "u", .KeyPath = "k"},
       "недопустимый адрес сервера \"evil/x\" (IPv6 пишется без скобок)"},
      {"line feed in user", {.Host = "h", .User = "u\nx", .KeyPath = "k"}, "недопустимое имя пользователя \"u\\nx\""},
      {"at sign in user", {.Host = "h", .User = "u@evil", .KeyPath = "k"},
       "недопустимое имя пользователя \"u@evil\""},
  };
  for (const Case& c : cases) {
    Status st = c.ep.Validate();
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      // The text and the error kind are checked separately: callers branch on ErrBadEndpoint,
      // users read the message, and one could break without the other.
      EXPECT_THAT(st, FailsWithMessage(c.want)) << c.name;
      EXPECT_THAT(st, FailsWith(ErrBadEndpoint)) << c.name;
    }
  }
  // ValidateAddress asks for neither user nor key, so a bare host and port pass. The leading dash
  // is still refused, with the same text as Validate.
  EXPECT_THAT((Endpoint{.Host = "h", .Port = 22}.ValidateAddress()), IsOk());
  EXPECT_THAT((Endpoint{.Host = "-h", .Port = 22}.ValidateAddress()),
              FailsWithMessage("адрес сервера и пользователь не могут начинаться с «-»"));
}

// Compares the whole vector, so option order counts as well as content. The same endpoint object
// is asked twice and must answer differently once known_hosts has content, which means Options()
// looks at the file on each call and its result should not be kept across a first connection.
TEST(EndpointOptions, KeyLogInPinKeepAlivesAndPlainPins) {
  testing::TempDir dir;
  Endpoint ep = keyEndpoint();
  ep.KnownHostsPath = dir / "known_hosts";
  ep.ConnectTimeout = 7;
  std::string pin = "UserKnownHostsFile=" + (dir / "known_hosts").string();
  std::vector<std::string> head = {"-o", "BatchMode=yes", "-o", "PasswordAuthentication=no",
                                   "-o", "KbdInteractiveAuthentication=no", "-o", "PubkeyAuthentication=yes",
                                   "-o", "IdentitiesOnly=yes", "-o", "ConnectTimeout=7", "-i", "/keys/id"};
  std::vector<std::string> tail = {"-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=2", "-o",
                                   "HashKnownHosts=no"};
  // Builds the expected vector around the one value that varies: head, then the host key policy
  // and the pin path, then tail.
  auto want = [&](std::string_view strict) {
    std::vector<std::string> w = head;
    w.insert(w.end(), {"-o", std::string(strict), "-o", pin});
    w.insert(w.end(), tail.begin(), tail.end());
    return w;
  };
  EXPECT_EQ(ep.Options(), want("StrictHostKeyChecking=accept-new"));
  // Before this write there is no pin, so accept-new lets the first key in. With an entry present
  // the policy becomes yes, and an unknown or changed key is refused.
  testing::WriteFile(dir / "known_hosts", "srv.example ssh-ed25519 AAAA\n");
  EXPECT_EQ(ep.Options(), want("StrictHostKeyChecking=yes"));
}

// With Askpass set, public keys are switched off and the password is offered once, so a wrong one
// fails at once instead of being asked for again. BatchMode=yes must not appear here, since it
// would forbid password prompts. As KnownHostsPath is empty, no UserKnownHostsFile option is
// expected either.
TEST(EndpointOptions, PasswordLogInThroughAskpass) {
  Endpoint ep{.Host = "203.0.113.5", .Port = 2222, .User = "root", .KnownHostsPath = {}, .ConnectTimeout = 20,
              .Askpass = "/t/askpass.sh"};
  EXPECT_THAT(ep.Options(), ElementsAre("-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
                                        "-o", "KbdInteractiveAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
                                        "-o", "ConnectTimeout=20", "-o", "StrictHostKeyChecking=accept-new", "-o",
                                        "ServerAliveInterval=10", "-o", "ServerAliveCountMax=2", "-o",
                                        "HashKnownHosts=no"));
  auto ssh = ep.SSH("true");
  // SSH_ASKPASS_REQUIRE=force makes ssh run the helper even when a terminal is present, while ssh
  // releases that do not know it need DISPLAY to be set. The empty SSH_AUTH_SOCK keeps a running
  // agent out of a password log-in.
  EXPECT_THAT(ssh.extraEnv, ElementsAre(Pair("SSH_ASKPASS", "/t/askpass.sh"), Pair("SSH_ASKPASS_REQUIRE", "force"),
                                        Pair("DISPLAY", "none"), Pair("SSH_AUTH_SOCK", "")));
  // Standard input has to be supplied explicitly, so ssh does not inherit the caller's.
  ASSERT_TRUE(ssh.stdinData.has_value());
  auto scp = ep.SCP({"/l/f"}, "/srv/f");
  ASSERT_THAT(scp, IsOk());
  EXPECT_EQ(scp->extraEnv, ssh.extraEnv);
}

// The three tools disagree on syntax: ssh and ssh-keyscan take the port as -p, scp as -P. Only scp
// needs brackets around an IPv6 address, because it splits its target at a colon and u@::1:/path
// would be cut in the wrong place.
TEST(EndpointSpecs, HostAndPortApartAndIPv6InBracketsForScp) {
  Endpoint v6{.Host = "::1", .Port = 2222, .User = "u", .KeyPath = "/k"};
  auto ssh = v6.SSH("cat '/x'");
  EXPECT_EQ(ssh.program, "ssh");
  // The shared options come first and have their own tests, so only the last four arguments are
  // looked at: the port pair, the log-in and the command. The command stays a single argument,
  // quotes included.
  std::vector<std::string> end(ssh.args.end() - 4, ssh.args.end());
  EXPECT_THAT(end, ElementsAre("-p", "2222", "u@::1", "cat '/x'"));

  auto scp = v6.SCP({"/l/a", "/l/b"}, "/var/lib/x/");
  ASSERT_THAT(scp, IsOk());
  EXPECT_EQ(scp->program, "scp");
  // Five arguments from the end: the port pair, two local files and the target.
  std::vector<std::string> scpEnd(scp->args.end() - 5, scp->args.end());
  EXPECT_THAT(scpEnd, ElementsAre("-P", "2222", "/l/a", "/l/b", "u@[::1]:/var/lib/x/"));

  auto scan = v6.Keyscan();
  EXPECT_EQ(scan.program, "ssh-keyscan");
  EXPECT_THAT(scan.args, ElementsAre("-t", "ed25519", "-p", "2222", "-T", "10", "::1"));

  // Name() adds the port only when it is not 22. An IPv6 address then needs brackets, as ::1:2222
  // would read as a longer address.
  EXPECT_EQ(v6.Name(), "[::1]:2222");
  EXPECT_EQ(keyEndpoint().Name(), "srv.example");
}

// The older scp protocol passes the remote path through the server's shell, while the SFTP one
// takes it literally. SCP therefore accepts only paths that mean the same in both, and its verdict
// must agree with IsPlainRemotePath for each sample.
TEST(EndpointSpecs, ScpTakesOnlyPathsBothProtocolsReadAlike) {
  Endpoint ep = keyEndpoint();
  for (std::string_view plain : {"/var/lib/vpn-brelt-logs/c1/", "/tmp/.brelt-dev-0a1b", "rel/a+b_c.d"}) {
    EXPECT_TRUE(IsPlainRemotePath(plain)) << plain;
    EXPECT_THAT(ep.SCP({"/l"}, plain), IsOk()) << plain;
  }
  // Covers the empty path, a leading dash, a blank, command substitution, a quote, a tilde, a glob
  // and non-ASCII letters. The refusal comes back as an error from SCP itself, before there is a
  // spec to run.
  for (std::string_view odd : {"", "-oX", "/exc two/", "/a/$(touch PWNED)", "/a'b", "/~x", "/a*", "/Иван/"}) {
    EXPECT_FALSE(IsPlainRemotePath(odd)) << odd;
    EXPECT_THAT(ep.SCP({"/l"}, odd), FailsWith(ErrBadEndpoint)) << odd;
  }
}

// OpenSSH's own words, as the tools print them, and what the user reads.
TEST(EndpointExplain, ToolWordsBecomeOneRussianLine) {
  // The full banner matters because it suggests an ssh-keygen command that would drop the pin. The
  // loop below checks that this advice does not reach the user. The last line ends in \r\n, so the
  // carriage return has to be trimmed as well.
  const std::string changedBanner =
      "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
      "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
      "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
      "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
      "Someone could be eavesdropping on you right now (man-in-the-middle attack)!\n"
      "It is also possible that a host key has just been changed.\n"
      "The fingerprint for the ED25519 key sent by the remote host is\n"
      "SHA256:Qm9vbS1mYWtlLWZpbmdlcnByaW50LWZvci10ZXN0cw.\n"
      "Please contact your system administrator.\n"
      "Add correct host key in /home/u/.config/vpn-brelt/known_hosts to get rid of this message.\n"
      "Offending ED25519 key in /home/u/.config/vpn-brelt/known_hosts:1\n"
      "  remove with:\n"
      "  ssh-keygen -f \"/home/u/.config/vpn-brelt/known_hosts\" -R \"[srv.example]:2222\"\n"
      "Host key for [srv.example]:2222 has changed and you have requested strict checking.\n"
      "Host key verification failed.\r\n";
  // A port other than 22 makes the messages show srv.example:2222, whereas the password endpoint
  // below keeps the default and is shown as a bare address.
  Endpoint ep = keyEndpoint();
  ep.Port = 2222;
  Endpoint pw{.Host = "203.0.113.5", .User = "root", .Askpass = "/a"};
  // Connection failures give a Russian sentence followed by the last line the tool printed; under
  // scp that can be just "scp: Connection closed". Other failures give the command's own words:
  // lines joined with " | ", standard error before standard output with "; " between them. Blank
  // output falls back to the exit code, so " \n" with exit 4 becomes "код выхода 4".
  struct Case {
    std::string_view name;
    const Endpoint* ep;
    std::string program;
    // ssh exits with 255 for its own failures and otherwise passes on the remote command's code,
    // so "Permission denied" with exit 1 belongs to the remote cat. scp exits with 1 in both
    // situations here, so for scp the text has to decide.
    int exit;
    std::string err, out;
    const Error* sentinel;  // nullptr: a remote command's failure
    std::string want;
  } cases[] = {
      {"changed key", &ep, "ssh", 255, changedBanner, "", &ErrHostKeyChanged,
       "ключ сервера srv.example:2222 сменился — подключение остановлено, чтобы не говорить с подменённым сервером; "
       "свяжитесь с оператором: Host key verification failed."},
      {"changed key under scp", &ep, "scp", 1, changedBanner + "scp: Connection closed\n", "", &ErrHostKeyChanged,
       "ключ сервера srv.example:2222 сменился — подключение остановлено, чтобы не говорить с подменённым сервером; "
       "свяжитесь с оператором: scp: Connection closed"},
      {"key not in the pin", &ep, "ssh", 255,
       "No ED25519 host key is known for [srv.example]:2222 and you have requested strict checking.\n"
       "Host key verification failed.\n",
       "", &ErrHostKeyMismatch,
       "ключ сервера srv.example:2222 не совпадает с сохранённым пином — подключение остановлено; свяжитесь с "
       "оператором: Host key verification failed."},
      {"unknown host", &ep, "ssh", 255,
       "ssh: Could not resolve hostname srv.example: Name or service not known\n", "", &ErrUnknownHost,
       "адрес сервера srv.example не найден — проверьте адрес и подключение к интернету: ssh: Could not resolve "
       "hostname srv.example: Name or service not known"},
      {"key refused", &ep, "ssh", 255, "root@srv.example: Permission denied (publickey).\n", "", &ErrLoginRefused,
       "сервер srv.example:2222 не принял вход пользователя root по ключу — проверьте пользователя и ключ: "
       "root@srv.example: Permission denied (publickey)."},
      {"password refused", &pw, "scp", 1,
       "Permission denied, please try again.\nroot@203.0.113.5: Permission denied (password).\n"
       "scp: Connection closed\n",
       "", &ErrLoginRefused,
       "сервер 203.0.113.5 не принял пароль пользователя root — проверьте пароль: scp: Connection closed"},
      {"stalled after the banner", &ep, "ssh", 255, "Connection to srv.example port 2222 timed out\n", "",
       &ErrStalled,
       "сервер srv.example:2222 не отвечает — проверьте, что он работает, и повторите позже: Connection to "
       "srv.example port 2222 timed out"},
      {"no banner", &ep, "ssh", 255, "Connection timed out during banner exchange\n", "", &ErrStalled,
       "сервер srv.example:2222 не отвечает — проверьте, что он работает, и повторите позже: Connection timed out "
       "during banner exchange"},
      {"refused port", &ep, "ssh", 255, "ssh: connect to host srv.example port 2222: Connection refused\n", "",
       &ErrUnreachable,
       "сервер srv.example не принимает подключения на порт 2222 — проверьте адрес и порт ssh: ssh: connect to host "
       "srv.example port 2222: Connection refused"},
      {"no route", &ep, "ssh", 255, "ssh: connect to host srv.example port 2222: No route to host\n", "",
       &ErrUnreachable,
       "сервер srv.example:2222 недоступен по сети — проверьте подключение к интернету: ssh: connect to host "
       "srv.example port 2222: No route to host"},
      {"closed during the handshake", &ep, "ssh", 255,
       "kex_exchange_identification: read: Connection reset by peer\n", "", &ErrConnectionFailed,
       "подключение к серверу srv.example:2222 по ssh не удалось — проверьте, что сервер работает, и повторите позже: "
       "kex_exchange_identification: read: Connection reset by peer"},
      {"ssh failed without words", &ep, "ssh", 255, "", "", &ErrConnectionFailed,
       "подключение к серверу srv.example:2222 по ssh не удалось — проверьте, что сервер работает, и повторите "
       "позже"},
      // The remote command's own words are the remote command's, even when
      // they look like ssh's.
      {"remote cat refused", &ep, "ssh", 1, "cat: /etc/shadow: Permission denied\n", "", nullptr,
       "cat: /etc/shadow: Permission denied"},
      {"toolkit explains on standard output", &ep, "ssh", 3, "", "установка...\nошибка: порт 443 занят\n", nullptr,
       "установка... | ошибка: порт 443 занят"},
      {"both outputs", &ep, "ssh", 2, "warn\n", "explained\n", nullptr, "warn; explained"},
      {"nothing printed", &ep, "ssh", 4, " \n", "", nullptr, "код выхода 4"},
      {"scp remote refusal", &ep, "scp", 1, "scp: /var/lib/x/a: Permission denied\n", "", nullptr,
       "scp: /var/lib/x/a: Permission denied"},
  };
  for (const Case& c : cases) {
    platform::ProcessSpec spec;
    spec.program = c.program;
    // No process is started: Explain sees only the program name, the exit code and the two
    // outputs, so a row is a complete description of a failure.
    Error e = c.ep->Explain(spec, {.exitCode = c.exit, .out = c.out, .err = c.err});
    EXPECT_EQ(e.message(), c.want) << c.name;
    // Rows with a null sentinel check the text alone.
    if (c.sentinel != nullptr) EXPECT_TRUE(e.is(*c.sentinel)) << c.name;
    EXPECT_EQ(e.message().find('\n'), std::string::npos) << c.name;
    EXPECT_THAT(e.message(), Not(HasSubstr("ssh-keygen"))) << c.name;
  }
}

// With combineOutput both streams arrive in out and the caller already holds them, so a remote
// failure is reported by exit code only, without repeating the text. Exit 255 is still classified,
// and the evidence then has to be looked for in out, since err is empty.
TEST(EndpointExplain, CombinedOutputIsLeftToTheCaller) {
  platform::ProcessSpec spec = keyEndpoint().SSH("x");
  spec.combineOutput = true;
  EXPECT_EQ(keyEndpoint().Explain(spec, {.exitCode = 3, .out = "toolkit says why\n", .err = ""}).message(),
            "код выхода 3");
  Error e = keyEndpoint().Explain(spec, {.exitCode = 255, .out = "root@srv.example: Permission denied (publickey).\n"});
  EXPECT_TRUE(e.is(ErrLoginRefused)) << e.message();
}

// The limit counts bytes and leaves out the leading ellipsis. Each Cyrillic letter takes two
// bytes, so a limit of 399 would start in the middle of a letter and the cut moves on to keep 398
// bytes, or 199 letters; 400 keeps exactly 200. Comparing with substr from the front works only
// because the letters are all the same. The last check shows the default limit is 400.
TEST(OutputTail, OneLineCutOnACharacterBoundary) {
  EXPECT_EQ(OutputTail("  a\r\n\n  b  \n"), "a | b");
  EXPECT_EQ(OutputTail(" \n "), "");
  std::string cyr;
  for (int i = 0; i < 300; ++i) cyr += "Б";  // 600 bytes
  EXPECT_EQ(OutputTail(cyr, 399), "…" + cyr.substr(0, 398));
  EXPECT_EQ(OutputTail(cyr, 400), "…" + cyr.substr(0, 400));
  EXPECT_EQ(OutputTail(std::string(1000, 'x')), "…" + std::string(400, 'x'));
}

// Uses a program name that should not exist on PATH, so starting it fails and the message has to
// name the missing program and what to install.
TEST(EndpointCall, MissingToolSaysWhatToInstall) {
  platform::ProcessSpec spec;
  spec.program = "brelt-no-such-ssh";
  auto r = keyEndpoint().Call(Context::Background(), spec);
  EXPECT_THAT(r, FailsWith(ErrNoTool));
  EXPECT_THAT(r, FailsWithMessage("не найдена программа brelt-no-such-ssh: клиент OpenSSH не установлен — "
                                  "установите его (ssh, scp, ssh-keyscan)"));
}

// The context is cancelled before the call. A run that was cut short could be mistaken for a
// silent server, so the result must be ErrCanceled and not ErrStalled.
TEST(EndpointCall, CancellationStaysCancellation) {
  CancelSource cancel;
  cancel.cancel();
  auto r = keyEndpoint().Call(cancel.context(), keyEndpoint().Keyscan());
  EXPECT_THAT(r, FailsWith(ErrCanceled));
  EXPECT_THAT(r, Not(FailsWith(ErrStalled)));
}

#ifndef _WIN32
// Against real OpenSSH servers (host only).
class EndpointServer : public ::testing::Test {
 protected:
  void SetUp() override { BRELT_SKIP_WITHOUT_SSHD(); }

  // Copies host, port and user out of the server at this moment. The pin file is not created here;
  // the first connection is expected to write it.
  static Endpoint endpointOf(const testing::SSHServer& server, const fs::path& pin) {
    return {.Host = server.host(), .Port = server.port(), .User = server.user(), .KeyPath = server.clientKey(),
            .KnownHostsPath = pin};
  }

  // Puts `name` first on PATH as a script that runs the real tool with
  // `extra` arguments in front of ours.
  void wrapTool(std::string_view name, std::string_view extra) {
    // The directory and the PATH entry are set up once, so a later call for another tool only adds
    // a script to the same directory.
    if (!wrappers_) {
      wrappers_ = std::make_unique<testing::TempDir>();
      path_ = std::make_unique<testing::ScopedEnv>(
          "PATH", wrappers_->path().string() + ":" + testing::LookupEnv("PATH").value_or("/usr/bin:/bin"));
    }
    fs::path script = *wrappers_ / std::string(name);
    // The absolute /usr/bin path stops the script from finding itself on PATH and looping. "$@"
    // keeps arguments with blanks whole, while `extra` is left unquoted so that "-F file" splits
    // into two arguments; a blank inside one of its values would split too.
    testing::WriteFile(script, fmt::format("#!/bin/sh\nexec /usr/bin/{} {} \"$@\"\n", name, extra));
    fs::permissions(script, fs::perms::owner_all);
  }

  testing::TempDir local_;
  // Declared before path_ on purpose to keep: members are destroyed in reverse order, so the PATH
  // override ends before the directory it points to.
  std::unique_ptr<testing::TempDir> wrappers_;
  std::unique_ptr<testing::ScopedEnv> path_;
};

// Keeps only the permission bits and turns them into an int, so they compare directly with octal
// literals such as 0600.
int permsOf(const fs::path& p) {
  return static_cast<int>(fs::status(p).permissions() & fs::perms::mask);
}

TEST_F(EndpointServer, IPv6ServerTakesSshAndScpAndIsPinnedUnderItsBracketedName) {
  testing::SSHServer server({.ipv6 = true});
  ASSERT_TRUE(server.running());
  // Nothing in the test creates cfg, so connecting has to make the folder as well as the file.
  fs::path pin = local_ / "cfg" / "known_hosts";
  Endpoint ep = endpointOf(server, pin);
  ASSERT_THAT(ep.Validate(), IsOk());

  auto r = ep.Run(Context::Background(), ep.SSH("printf '%s' " + ShellQuote("hello ::1")));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->out, "hello ::1");

  testing::WriteFile(local_ / "a.txt", "alpha");
  // The server runs on this machine, so its directory can be read directly to check what arrived.
  fs::path remote = server.dir() / "in";
  ASSERT_EQ(server.Exec("mkdir -p " + ShellQuote(remote.string())).exitCode, 0);
  ASSERT_THAT(ep.Upload(Context::Background(), {local_ / "a.txt"}, remote.string()), IsOk());
  EXPECT_EQ(testing::ReadFile(remote / "a.txt"), "alpha");

  std::string pinned = testing::ReadFile(pin);
  EXPECT_TRUE(pinned.starts_with(fmt::format("[::1]:{} ssh-ed25519 ", server.port()))) << pinned;
}

// The system's ssh_config may ask for hashed names (Debian's does); a
// first-use pin must still name its host, or no later check could find it,
// and it must be private.
TEST_F(EndpointServer, FirstUsePinIsPlainAndPrivateWhateverTheConfiguration) {
  testing::SSHServer server;
  ASSERT_TRUE(server.running());
  testing::WriteFile(local_ / "ssh_config", "Host *\n  HashKnownHosts yes\n");
  // The wrapper places -F ahead of our arguments. An -o option still wins over the file, because
  // ssh gives the command line precedence over its configuration.
  wrapTool("ssh", "-F " + (local_ / "ssh_config").string());

  // Without the option the same configuration would hash the name.
  fs::path raw = local_ / "raw_known_hosts";
  // Control run: it proves that the configuration really hashes names, without which the plain pin
  // checked below would show nothing.
  platform::ProcessSpec plain = endpointOf(server, raw).SSH("true");
  auto at = std::find(plain.args.begin(), plain.args.end(), "HashKnownHosts=no");
  ASSERT_NE(at, plain.args.end());
  // Removes the value and the "-o" before it; dropping the value alone would make ssh take the
  // next argument as the option's value.
  plain.args.erase(at - 1, at + 1);
  auto rawRun = platform::Run(Context::Background(), plain);
  ASSERT_THAT(rawRun, IsOk());
  ASSERT_EQ(rawRun->exitCode, 0) << rawRun->err;
  ASSERT_TRUE(testing::ReadFile(raw).starts_with("|1|")) << testing::ReadFile(raw);

  fs::path pin = local_ / "vpn-brelt" / "known_hosts";
  Endpoint ep = endpointOf(server, pin);
  ASSERT_THAT(ep.Run(Context::Background(), ep.SSH("true")), IsOk());
  EXPECT_EQ(testing::ReadFile(pin), server.knownHostsLine());
  EXPECT_EQ(permsOf(pin), 0600);
  EXPECT_EQ(permsOf(pin.parent_path()), 0700);
  // From now on the pin is insisted on.
  EXPECT_THAT(ep.Options(), ::testing::Contains("StrictHostKeyChecking=yes"));
}

// The legacy protocol hands the remote path to the server's shell; a folder
// named like a command must stay a name in both protocols.
TEST_F(EndpointServer, FolderNamedLikeACommandStaysANameInBothScpProtocols) {
  testing::SSHServer server;
  ASSERT_TRUE(server.running());
  Endpoint ep = endpointOf(server, local_ / "known_hosts");
  // This file appears only if a shell on the server expands the folder name. The path is absolute,
  // so its slashes turn the name into several nested folders, which is why mkdir needs -p.
  fs::path pwned = server.dir() / "PWNED";
  std::string folder = (server.dir() / ("exc two $(touch " + pwned.string() + ")")).string();
  ASSERT_EQ(server.Exec("mkdir -p " + ShellQuote(folder)).exitCode, 0);
  testing::WriteFile(local_ / "sftp.json", "sftp");
  testing::WriteFile(local_ / "legacy.json", "legacy");

  // Counts the upload folders in the server's temporary directory. The count is compared before
  // and after, not with zero, so leftovers from other runs do not matter.
  auto staging = [&] { return server.Exec("ls -d \"${TMPDIR:-/tmp}\"/.brelt-up-* 2>/dev/null | wc -l").out; };
  std::string stagingBefore = staging();
  ASSERT_THAT(ep.Upload(Context::Background(), {local_ / "sftp.json"}, folder), IsOk());
  // -O forces the legacy protocol. The wrapper stays in place from here on, so the upload with the
  // tool's default protocol has to come first.
  wrapTool("scp", "-O");
  // The trailing slash also checks that both spellings of the target folder work.
  ASSERT_THAT(ep.Upload(Context::Background(), {local_ / "legacy.json"}, folder + "/"), IsOk());

  EXPECT_EQ(testing::ReadFile(fs::path(folder) / "sftp.json"), "sftp");
  EXPECT_EQ(testing::ReadFile(fs::path(folder) / "legacy.json"), "legacy");
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_EQ(staging(), stagingBefore);  // the staging folders are gone
}

TEST_F(EndpointServer, ChangedHostKeySaysContactTheOperatorAndKeepsThePin) {
  testing::SSHServer server;
  ASSERT_TRUE(server.running());
  fs::path pin = local_ / "known_hosts";
  Endpoint ep = endpointOf(server, pin);
  // Creates the pin. Without this run there would be nothing to contradict the new key, and
  // accept-new would simply take it.
  ASSERT_THAT(ep.Run(Context::Background(), ep.SSH("true")), IsOk());
  std::string before = testing::ReadFile(pin);
  // The endpoint copied the port earlier, so the restarted server has to listen on the same one.
  ASSERT_TRUE(server.RestartWithNewHostKey());

  auto r = ep.Run(Context::Background(), ep.SSH("true"));
  EXPECT_THAT(r, FailsWith(ErrHostKeyChanged));
  EXPECT_THAT(r, FailsWithMessage(fmt::format(
                     "ключ сервера 127.0.0.1:{} сменился — подключение остановлено, чтобы не говорить с подменённым "
                     "сервером; свяжитесь с оператором: Host key verification failed.",
                     server.port())));
  EXPECT_EQ(testing::ReadFile(pin), before);
}

// A server that accepts and then says nothing more, and one that logs in and
// never finishes the command: both runs end by themselves, with the server
// named, and a cancelled run ends at once.
TEST_F(EndpointServer, StalledServersEndWithTheRussianMessage) {
  testing::BannerOnlyServer banner;
  testing::SSHServerOptions sleepy;
  fs::path started = local_ / "started";
  // ForceCommand replaces the "true" that the client asks for. The marker file shows that log-in
  // succeeded and the command started, and the sleep of 300 s far outlasts the expected 30 s
  // limit.
  sleepy.extraConfig = {"ForceCommand touch " + started.string() + "; exec sleep 300"};
  testing::SSHServer server(sleepy);
  ASSERT_TRUE(server.running());

  Endpoint stalledBanner{.Host = "127.0.0.1", .Port = banner.port(), .User = "u", .KeyPath = server.clientKey(),
                         .KnownHostsPath = local_ / "kh_banner"};
  Endpoint stalledLogin = endpointOf(server, local_ / "kh_login");

  // Placeholders until the threads fill them in. Each thread writes only its own result, and the
  // results are read after the joins, so no lock is needed. Running both at once costs the longer
  // wait, not the sum.
  Result<platform::ProcessResult> afterBanner = Fail("not run"), afterLogin = Fail("not run");
  std::thread a([&] { afterBanner = stalledBanner.Run(Context::Background(), stalledBanner.SSH("true")); });
  std::thread b([&] { afterLogin = stalledLogin.Run(Context::Background(), stalledLogin.SSH("true")); });
  a.join();
  b.join();
  EXPECT_THAT(afterBanner, FailsWith(ErrStalled));
  EXPECT_THAT(afterBanner, testing::FailsWithSubstr(fmt::format("сервер 127.0.0.1:{} не отвечает", banner.port())));
  EXPECT_THAT(afterLogin, FailsWith(ErrStalled));
  // The text differs from the banner case because ssh itself reports nothing: the server still
  // answers keep-alives while the command sleeps, so the run's own 30 s limit ends it.
  EXPECT_THAT(afterLogin, FailsWithMessage(fmt::format("сервер 127.0.0.1:{} не ответил за 30 с (ssh) — проверьте, "
                                                       "что он работает, и повторите позже",
                                                       server.port())));
  EXPECT_TRUE(fs::exists(started));

  CancelSource cancel;
  // The earlier run left this marker, so it must go before the next one starts; its return then
  // means that the new session has reached the sleep.
  fs::remove(started);
  Result<platform::ProcessResult> cancelled = Fail("not run");
  // Lets the wait below finish even if the run fails before the marker appears. It is atomic
  // because two threads use it.
  std::atomic<bool> ended = false;
  std::thread c([&] {
    cancelled = stalledLogin.Run(cancel.context(), stalledLogin.SSH("true"));
    ended = true;
  });
  while (!fs::exists(started) && !ended) std::this_thread::yield();
  cancel.cancel();
  c.join();
  EXPECT_THAT(cancelled, FailsWith(ErrCanceled));
  // The forced command can go on sleeping after its client has gone, so the sessions are ended
  // along with the server.
  server.KillWithSessions();
}
#endif

}  // namespace
}  // namespace brelt::sshtools
