// Password log-in to the new server for the move: the OpenSSH client tools
// through an sshtools::Endpoint whose askpass program prints a password file,
// all in a private temporary folder (platform::PrivateTempDir: 0700, removed
// when the session closes, and by the next start's RemoveAbandoned when the
// process was killed).
//
// The password itself is on disk only while a tool runs: the file "pass" is
// created (exclusively, 0600) right before each ssh or scp run and removed
// right after it, so a move cut short between steps leaves no password
// behind, and one cut short during a step leaves it only inside a folder the
// next start removes.
//
// The askpass program is "askpass.sh" (a POSIX shell script running cat) on
// hosts with a shell. On Windows ssh cannot run a shell script, so it is
// "askpass.cmd", a one-line batch file that prints "pass" from its own folder
// with `type`; the folder is found through %~dp0, so no path (which may hold
// Cyrillic letters or "%") is ever written into the batch file.
//
// THREAD-SAFETY: each sshRunner belongs to one move and runs one tool at a
// time; sshDialer is stateless.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/private_dir.h"
#include "serverswap/swapper.h"
#include "sshtools/endpoint.h"

namespace brelt::serverswap {

// The prefix of the move's local temporary folders; buildSwapper removes the
// abandoned ones.
inline constexpr std::string_view kLocalPrefix = "vpn-brelt-swap-";
// The connect time-out of the password log-in.
inline constexpr int kConnectTimeout = 20;

// The askpass program's file name on this platform.
std::string_view askpassName();
// Its content; `passPath` is the password file beside it.
std::string askpassScript(const std::filesystem::path& passPath);

class sshRunner final : public Runner, public HostKeyProvider {
 public:
  // The folder, the askpass program and the endpoint; no connection yet and
  // no password on disk.
  static Result<std::unique_ptr<sshRunner>> Open(std::string_view host, int port, std::string_view password);

  Status Close() override;
  Result<std::string> Run(const Context& ctx, std::string_view commandLine, std::chrono::seconds limit) override;
  Status Upload(const Context& ctx, const std::filesystem::path& local, std::string_view remote,
                std::chrono::seconds limit) override;
  Result<std::string> HostKey() override;

  const sshtools::Endpoint& server() const { return server_; }
  // The private folder; empty once closed.
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The password file for the length of one tool run, removed when the
  // object goes (exposed for tests).
  class PasswordFile {
   public:
    PasswordFile(PasswordFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PasswordFile& operator=(PasswordFile&&) = delete;
    ~PasswordFile();

   private:
    friend class sshRunner;
    explicit PasswordFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
  };
  Result<PasswordFile> providePassword() const;

 private:
  Result<platform::ProcessResult> runTool(const Context& ctx, const platform::ProcessSpec& spec,
                                          std::chrono::seconds limit) const;

  platform::PrivateTempDir dir_;
  sshtools::Endpoint server_;
  std::string password_;
};

class sshDialer final : public Dialer {
 public:
  // Opens no connection: it only prepares the folder and the askpass program.
  Result<std::unique_ptr<Runner>> Dial(const Context& ctx, std::string_view host, int port,
                                       std::string_view password) override;
};

}  // namespace brelt::serverswap
