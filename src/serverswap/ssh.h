// Password log-in to the new server for the move: the OpenSSH client tools
// with an askpass program that prints a password file, all in a private
// temporary folder (0700, the password file 0600) that is removed when the
// session closes or its making fails.
//
// The askpass program is "askpass.sh" (a POSIX shell script running cat) on
// hosts with a shell. On Windows ssh cannot run a shell script, so it is
// "askpass.cmd", a one-line batch file that prints "pass" from its own folder
// with `type`; the folder is found through %~dp0, so no path (which may hold
// Cyrillic letters or "%") is ever written into the batch file.
//
// THREAD-SAFETY: each sshRunner belongs to one move; sshDialer is stateless.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "serverswap/swapper.h"

namespace brelt::serverswap {

// The askpass program's file name on this platform.
std::string_view askpassName();
// Its content; `passPath` is the password file beside it.
std::string askpassScript(const std::filesystem::path& passPath);

class sshRunner final : public Runner, public HostKeyProvider {
 public:
  ~sshRunner() override;
  Status Close() override;
  Result<std::string> Run(const Context& ctx, std::string_view commandLine) override;
  Status Upload(const Context& ctx, const std::filesystem::path& local, std::string_view remote) override;
  Result<std::string> HostKey() override;

  // The options every call gets, in order.
  std::vector<std::string> options() const;

  std::string host;
  int port = 22;
  std::filesystem::path dir;
  std::filesystem::path askPath;
  std::filesystem::path knownHosts;
};

class sshDialer final : public Dialer {
 public:
  // Opens no connection: it only prepares the folder, password and askpass.
  Result<std::unique_ptr<Runner>> Dial(const Context& ctx, std::string_view host, int port,
                                       std::string_view password) override;
};

// 16 random hexadecimal digits for a temporary name.
Result<std::string> randomName();

// A new private folder (0700) in the temporary folder, named prefix + random.
Result<std::filesystem::path> makeTempDir(std::string_view prefix);

}  // namespace brelt::serverswap
