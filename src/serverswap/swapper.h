// Moving the client to a new server: the signed "replace-server" command ends
// here. The Swapper takes the client's server pack (the toolkit's gzip tar of
// the client), writes the new address into its client.env, logs in to the
// fresh server as root with the password from the command, unpacks and
// installs the toolkit there, checks that the installed client kept exactly
// the same identity (domain, keys, paths, devices) and only then points the
// desktop at the new address: the local vpn.conf, the lock, the tunnel. At
// the end it pins the new server's ssh host key in place of that address's
// earlier lines, keeping the other hosts of the pin file. A desktop whose
// seam cannot restart the tunnel is switched all the same and pinned; the
// result then tells the operator to reconnect Happ by hand. The old server
// is never contacted.
//
// THREAD-SAFETY: a Swapper keeps nothing between calls; concurrent Replace
// calls each own their temporary folder and do not coordinate.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "command/executor.h"
#include "logs/recorder.h"
#include "oslayer/os.h"

namespace brelt::serverswap {

// Re-applies the lock and brings the tunnel back; the seam provides both.
class Reopener {
 public:
  virtual ~Reopener() = default;
  virtual Status ApplyLock(const Context& ctx) = 0;
  virtual Status Reconnect(const Context& ctx) = 0;
};

// The seam as a Reopener.
std::shared_ptr<Reopener> SeamReopener(std::shared_ptr<oslayer::OS> seam);

// Points the desktop's VPN configuration at a new server.
class ConfWriter {
 public:
  virtual ~ConfWriter() = default;
  virtual Status SetServer(const Context& ctx, std::string_view address, int sshPort) = 0;
};

// A logged-in session with the new server.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Status Close() = 0;
  // The remote command line's standard output.
  virtual Result<std::string> Run(const Context& ctx, std::string_view commandLine) = 0;
  virtual Status Upload(const Context& ctx, const std::filesystem::path& local, std::string_view remote) = 0;
};

// The known-hosts lines recorded while the new server's key was accepted.
class HostKeyProvider {
 public:
  virtual ~HostKeyProvider() = default;
  virtual Result<std::string> HostKey() = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<std::unique_ptr<Runner>> Dial(const Context& ctx, std::string_view host, int port,
                                               std::string_view password) = 0;
};

// The local vpn.conf, rewritten in place (0600).
class fileConfWriter final : public ConfWriter {
 public:
  explicit fileConfWriter(std::filesystem::path path) : path(std::move(path)) {}
  Status SetServer(const Context& ctx, std::string_view address, int sshPort) override;
  std::filesystem::path path;
};

// The remote working folder used when none is given.
inline constexpr std::string_view kDefaultStageDir = "/root/vpn-brelt-swap";
// The largest client.env a pack may hold.
inline constexpr size_t kMaxClientEnv = 262144;

using EnvMap = std::map<std::string, std::string>;

// What the reply and the journal add when the seam cannot restart the tunnel.
inline constexpr std::string_view kManualReconnect =
    "Happ переподключите вручную: эта система не перезапускает туннель сама";

// The checked arguments of one move.
struct Request {
  std::string slug;
  std::string newIP;
  std::string password;
  std::string packPath;
  int sshPort = 22;
};

// A finished move: the pack's DOMAIN, and whether the tunnel is left for the
// user to reconnect.
struct Moved {
  std::string domain;
  bool manualReconnect = false;
};

class Swapper final : public command::ServerSwapper {
 public:
  static Result<std::shared_ptr<Swapper>> New(logs::Recorder rec, std::shared_ptr<Reopener> os,
                                              std::shared_ptr<ConfWriter> conf, std::shared_ptr<Dialer> dialer,
                                              std::string stageDir, std::filesystem::path pinPath);

  // Arguments "slug", "new_ip", "root_password", "pack_path" and optionally
  // "new_ssh_port"; the result text names the client, the new address and
  // the domain.
  Result<std::string> Replace(const Context& ctx, const command::Args& args) override;

  const std::string& stageDir() const { return stageDir_; }
  const std::filesystem::path& pinPath() const { return pinPath_; }

  // Internal, exposed for tests: the move itself.
  Result<Moved> run(const Context& ctx, const Request& req);
  // Puts the new server's host key in the pin in place of that address's
  // earlier lines; trouble goes to the journal only.
  void repin(Runner& runner, std::string_view host, int port);

 private:
  Swapper() = default;
  void record(const logs::Event& ev) const;

  logs::Recorder rec_;
  std::shared_ptr<Reopener> os_;
  std::shared_ptr<ConfWriter> conf_;
  std::shared_ptr<Dialer> dialer_;
  std::string stageDir_;
  std::filesystem::path pinPath_;
};

// Builds the service's swapper: the journal, the seam, the vpn.conf named by
// `clientConf` (the value of DOZURUVI_CLIENT_CONF, empty when unset), ssh
// with a password, the default stage folder and the pin "known_hosts" in the
// per-user folder (none when that folder cannot be determined).
Result<std::shared_ptr<Swapper>> buildSwapper(logs::Recorder rec, std::shared_ptr<oslayer::OS> seam,
                                              std::string clientConf);

// ---- internal, exposed for tests

Result<Request> parseRequest(const command::Args& args);
// The new server's address in its canonical text: an IPv4 or IPv6 address
// without zone, the only form vpn.conf takes; nullopt for anything else.
std::optional<std::string> canonicalServerIP(std::string_view text);
// The client's client.env out of the pack.
Result<std::string> readPackClientEnv(const std::filesystem::path& pack, std::string_view slug);
Result<EnvMap> parseEnv(std::string_view text);
// The text with its SERVER_IP (and SERVER_SSH_PORT) lines pointing at the new
// server; every other byte unchanged.
Result<std::string> rewriteAddress(std::string_view text, std::string_view address, int sshPort);
Status assertIdentityPreserved(const EnvMap& before, const EnvMap& after);
// A new 0600 temporary file holding `bytes`.
Result<std::filesystem::path> writeTemp(std::string_view bytes);
Status uploadBytes(const Context& ctx, Runner& runner, std::string_view bytes, std::string_view remote);
// `text` with every occurrence of `secret` (4 bytes or more) cut out.
std::string scrubSecret(std::string_view text, std::string_view secret);

}  // namespace brelt::serverswap
