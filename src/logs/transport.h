// How the journal reaches the operator's logs server.
//
// Transport is the seam the shipper sends through; SSHTransport, the one
// implementation, copies files with scp over a key-only ssh log-in. Each Send
// first makes sure the remote folder exists and, when a retention is set,
// deletes remote journal files older than it (one ssh run), then copies the
// files into that folder under their base names (one scp run):
//
//   ssh <key-only opts> <host-key opts> -p PORT USER@HOST
//       "mkdir -p '/dir' && find '/dir' -type f -name 'events-*.jsonl' -mtime +30 -delete"
//   scp <same opts> -P PORT FILE... USER@HOST:/dir/
//
// The host-key options insist on the pin in KnownHostsPath once it exists,
// so a replaced server key makes every send fail before anything is copied.
//
// THREAD-SAFETY: an SSHTransport is immutable after NewSSHTransport; Send may
// be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace brelt::logs {

// How to reach the logs server.
struct SSHConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::filesystem::path KeyPath;         // key log-in only
  std::filesystem::path KnownHostsPath;  // the host-key pin file
  std::string RemoteDir;                 // absolute folder on the server
  int RetentionDays = 0;                 // 0 or less: remote files are never deleted
  int ConnectTimeout = 0;                // seconds; 0 or less means 10
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Copies the files to the server, each under its base name. An empty list
  // sends nothing and succeeds.
  virtual ::brelt::Status Send(const Context& ctx, const std::vector<std::filesystem::path>& paths) = 0;
  // Where the files go, as the user may read it (the server's host name);
  // empty when there is nothing to name.
  virtual std::string Destination() const { return {}; }
};

// Runs one tool to its end: success only for exit status 0, a failure's
// message being the tool's trimmed standard error (sshtools::Run). Tests
// wrap it to see the command lines that reach the real tools.
using ToolRunner = std::function<Result<platform::ProcessResult>(const Context&, const platform::ProcessSpec&)>;

class SSHTransport final : public Transport {
 public:
  ::brelt::Status Send(const Context& ctx, const std::vector<std::filesystem::path>& paths) override;
  std::string Destination() const override { return cfg_.Host; }

  // Internal steps, exposed for tests. The options both tools get: the
  // key-only set, then the host-key options for KnownHostsPath.
  std::vector<std::string> baseOpts() const;
  // The remote command of a send: mkdir, then the retention's find.
  std::string remoteCommand() const;
  ::brelt::Status runSSH(const Context& ctx, const std::string& command) const;
  ::brelt::Status runSCP(const Context& ctx, const std::vector<std::filesystem::path>& paths) const;
  ::brelt::Status run(const Context& ctx, const platform::ProcessSpec& spec) const;

 private:
  friend Result<std::shared_ptr<SSHTransport>> NewSSHTransport(SSHConfig cfg, ToolRunner runner);
  SSHTransport(SSHConfig cfg, ToolRunner runner) : cfg_(std::move(cfg)), runner_(std::move(runner)) {}

  SSHConfig cfg_;
  ToolRunner runner_;
};

// Checks the configuration (host, user, port, key, absolute RemoteDir, in
// that order, with the errors "logs/ssh: …"). `runner` empty: the real tools.
Result<std::shared_ptr<SSHTransport>> NewSSHTransport(SSHConfig cfg, ToolRunner runner = {});

}  // namespace brelt::logs
