// Remote over the OpenSSH client tools: key log-in only, the host key pinned
// in the known-hosts file once it is there. A user other than root runs
// every command through "sudo -n" (never asking for a password). A file is
// written by copying it with scp to a fresh temporary name and moving it into
// place with mode 600 in one rename, so a reader never sees half a file.
//
// THREAD-SAFETY: the object is read-only after NewSSHRemote; calls may
// overlap.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/remote.h"

namespace brelt::device {

struct SSHConfig {
  std::string Host;
  std::string User;
  std::string KeyPath;
  int Port = 22;
  std::string KnownHostsPath;  // empty: the first key met is accepted, nothing pinned
  int ConnectTimeout = 0;      // seconds; 0 or less means 10
};

class SSHRemote final : public Remote {
 public:
  explicit SSHRemote(SSHConfig cfg) : cfg_(std::move(cfg)) {}

  ExecOutput Exec(const Context& ctx, const std::vector<std::string>& args) override;
  brelt::Result<bool> Exists(const Context& ctx, std::string_view path) override;
  brelt::Result<std::string> Read(const Context& ctx, std::string_view path) override;
  Status Write(const Context& ctx, std::string_view path, std::string_view data) override;

  const SSHConfig& config() const { return cfg_; }

  // Internal, exposed for tests: the privilege prefix ("" for root, else
  // "sudo -n "), the remote command lines, and the ssh/scp options.
  std::string privilege() const;
  brelt::Result<std::string> execLine(const std::vector<std::string>& args) const;
  std::string existsLine(std::string_view path) const;
  std::string readLine(std::string_view path) const;
  std::string installLine(std::string_view tmp, std::string_view path, std::string_view suffix) const;
  std::vector<std::string> options() const;

 private:
  SSHConfig cfg_;
};

// Checks, in order: host and user set; port 1..65535; a key path; neither
// host nor user readable as an option or holding blanks or control bytes.
brelt::Result<std::shared_ptr<SSHRemote>> NewSSHRemote(std::string host, std::string user, std::string keyPath, int port,
                                                std::string knownHostsPath, int connectTimeout);

}  // namespace brelt::device
