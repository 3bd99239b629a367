#include "serverswap/ssh.h"

#include <system_error>

#include <fmt/format.h>

#include "base/strings.h"
#include "crypto/random.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sshtools/sshtools.h"

namespace brelt::serverswap {
namespace {

Status writePrivate(const std::filesystem::path& p, std::string_view data, int mode) {
  BRELT_ASSIGN_OR_RETURN(platform::OutFile f, platform::OutFile::Create(p, mode));
  BRELT_TRY(f.Write(data));
  BRELT_TRY(f.Close());
  // The mode at creation is filtered by the umask; this is the one we mean.
  return platform::Chmod(p, mode);
}

// ssh or scp with the password environment; the output, or "<tool> не удался: …".
Result<platform::ProcessResult> runTool(const Context& ctx, platform::ProcessSpec spec, std::string_view tool,
                                        const std::filesystem::path& askPath) {
  sshtools::UsePasswordLogin(spec, platform::PathToUtf8(askPath));
  auto res = sshtools::Run(ctx, spec);
  if (!res.has_value()) {
    return Fail(Error::withCause(fmt::format("{} не удался: {}", tool, res.error().message()), res.error()));
  }
  return res;
}

}  // namespace

std::string_view askpassName() {
#ifdef _WIN32
  return "askpass.cmd";
#else
  return "askpass.sh";
#endif
}

std::string askpassScript(const std::filesystem::path& passPath) {
#ifdef _WIN32
  (void)passPath;
  // The password file lies beside the script; %~dp0 is the script's folder
  // with a trailing backslash.
  return "@type \"%~dp0pass\"\r\n";
#else
  return "#!/bin/sh\ncat " + sshtools::ShellQuote(platform::PathToUtf8(passPath)) + "\n";
#endif
}

Result<std::string> randomName() {
  BRELT_ASSIGN_OR_RETURN(std::vector<uint8_t> rnd, crypto::RandomBytes(8));
  std::string name;
  for (uint8_t b : rnd) name += fmt::format("{:02x}", b);
  return name;
}

Result<std::filesystem::path> makeTempDir(std::string_view prefix) {
  std::filesystem::path base = platform::TempDir();
  for (int attempt = 0; attempt < 16; ++attempt) {
    BRELT_ASSIGN_OR_RETURN(std::string name, randomName());
    std::filesystem::path dir = base / platform::Utf8ToPath(std::string(prefix) + name);
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) {
      if (auto st = platform::Chmod(dir, 0700); !st.has_value()) {
        std::filesystem::remove_all(dir, ec);
        return Fail(st.error());
      }
      return dir;
    }
    if (ec) return Failf("{}: {}", platform::PathToUtf8(dir), ec.message());
  }
  return Fail("не удалось подобрать свободное имя");
}

// The owner's Close normally ran already; this is the last try, and a
// destructor has no one to tell.
sshRunner::~sshRunner() { (void)Close(); }

Status sshRunner::Close() {
  if (dir.empty()) return Ok();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Failf("ssh: временный каталог {} не удалён: {}", platform::PathToUtf8(dir), ec.message());
  dir.clear();
  return Ok();
}

std::vector<std::string> sshRunner::options() const {
  return {"-o", "PreferredAuthentications=password",
          "-o", "PubkeyAuthentication=no",
          "-o", "KbdInteractiveAuthentication=no",
          "-o", "NumberOfPasswordPrompts=1",
          "-o", "ConnectTimeout=20",
          "-o", "StrictHostKeyChecking=accept-new",
          "-o", "UserKnownHostsFile=" + platform::PathToUtf8(knownHosts),
          // A user's HashKnownHosts would record the key under a hashed
          // name, which the pin file cannot carry.
          "-o", "HashKnownHosts=no"};
}

Result<std::string> sshRunner::Run(const Context& ctx, std::string_view commandLine) {
  BRELT_ASSIGN_OR_RETURN(platform::ProcessResult res,
                         runTool(ctx, sshtools::SSHSpec(options(), port, "root", host, commandLine), "ssh", askPath));
  return std::move(res.out);
}

Status sshRunner::Upload(const Context& ctx, const std::filesystem::path& local, std::string_view remote) {
  // scp reads "root@::1:path" wrongly; an IPv6 address goes in brackets.
  std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  BRELT_TRY(runTool(ctx, sshtools::SCPSpec(options(), port, {platform::PathToUtf8(local)}, "root", target, remote),
                    "scp", askPath));
  return Ok();
}

Result<std::string> sshRunner::HostKey() {
  auto text = platform::ReadFile(knownHosts);
  if (!text.has_value()) return FailWrap("ssh: временный known_hosts не прочитан", text.error());
  return std::move(*text);
}

Result<std::unique_ptr<Runner>> sshDialer::Dial(const Context& ctx, std::string_view host, int port,
                                                std::string_view password) {
  if (password.empty()) return Fail("ssh: пустой пароль");
  auto dir = makeTempDir("vpn-brelt-swap-ssh-");
  if (!dir.has_value()) return FailWrap("ssh: временный каталог", dir.error());
  auto runner = std::make_unique<sshRunner>();
  // From here the runner owns the folder: a failure below removes it.
  runner->dir = *dir;
  runner->host = std::string(host);
  runner->port = port;
  runner->knownHosts = *dir / "known_hosts";
  runner->askPath = *dir / std::string(askpassName());
  std::filesystem::path pass = *dir / "pass";
  if (auto st = writePrivate(pass, password, 0600); !st.has_value()) {
    return FailWrap("ssh: файл пароля", st.error());
  }
  if (auto st = writePrivate(runner->askPath, askpassScript(pass), 0700); !st.has_value()) {
    return FailWrap("ssh: askpass-помощник", st.error());
  }
  return std::unique_ptr<Runner>(std::move(runner));
}

}  // namespace brelt::serverswap
