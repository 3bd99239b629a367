// How the journal reaches the operator's logs server.
//
// Transport is the seam the shipper sends through; SSHTransport, the one
// implementation, copies files with scp over a key-only ssh log-in to the
// server's sshtools::Endpoint. Each Send first makes sure the remote folder
// exists and, when a retention is set, deletes remote journal files older
// than it (one ssh run), then copies the files into that folder under their
// base names (Endpoint::Upload: one scp run for a plain folder name):
//
//   ssh <endpoint options> -p PORT USER@HOST
//       "mkdir -p '/dir' && find '/dir' -type f -name 'events-*.jsonl' -mtime +30 -delete"
//   scp <same options> -P PORT FILE... USER@HOST:/dir/
//
// The host-key options insist on the pin in the endpoint's KnownHostsPath
// once it exists, so a replaced server key makes every send fail before
// anything is copied.
//
// THREAD-SAFETY: an SSHTransport is immutable after NewSSHTransport; Send may
// be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"
#include "sshtools/endpoint.h"

namespace brelt::logs {

// Where the journal goes: the logs server and the folder on it.
struct SSHTarget {
  sshtools::Endpoint Server;  // key log-in; KnownHostsPath is the pin file
  std::string RemoteDir;      // absolute folder on the server
  int RetentionDays = 0;      // 0 or less: remote files are never deleted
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

using ToolRunner = sshtools::ToolRunner;

class SSHTransport final : public Transport {
 public:
  ::brelt::Status Send(const Context& ctx, const std::vector<std::filesystem::path>& paths) override;
  std::string Destination() const override { return target_.Server.Host; }

  // Internal steps, exposed for tests. The options both tools get.
  std::vector<std::string> baseOpts() const;
  // The remote command of a send: mkdir, then the retention's find.
  std::string remoteCommand() const;
  ::brelt::Status runSSH(const Context& ctx, const std::string& command) const;
  ::brelt::Status runSCP(const Context& ctx, const std::vector<std::filesystem::path>& paths) const;

 private:
  friend Result<std::shared_ptr<SSHTransport>> NewSSHTransport(SSHTarget target, ToolRunner runner);
  explicit SSHTransport(SSHTarget target) : target_(std::move(target)) {}

  SSHTarget target_;
};

// Checks the endpoint (its one validation, after "logs/ssh: ") and that
// RemoteDir is absolute. `runner` set: it runs the tools in place of the
// real ones.
Result<std::shared_ptr<SSHTransport>> NewSSHTransport(SSHTarget target, ToolRunner runner = {});

}  // namespace brelt::logs
