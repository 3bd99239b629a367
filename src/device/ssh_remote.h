// Remote over the OpenSSH client tools: key log-in only, the host key pinned
// in the known-hosts file once it is there (sshtools::Endpoint). A user other
// than root runs every command through "sudo -n" (never asking for a
// password). A file is written by copying it with scp to a fresh temporary
// name and moving it into place with mode 600 in one rename, so a reader never
// sees half a file.
//
// THREAD-SAFETY: the object is read-only after NewSSHRemote; calls may
// overlap.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/remote.h"
#include "sshtools/endpoint.h"

namespace brelt::device {

// How long one toolkit command may run: applying a change restarts the VPN
// service and publishing restarts the web server.
inline constexpr std::chrono::minutes kToolkitLimit{5};

class SSHRemote final : public Remote {
 public:
  explicit SSHRemote(sshtools::Endpoint server) : server_(std::move(server)) {}

  ExecOutput Exec(const Context& ctx, const std::vector<std::string>& args) override;
  brelt::Result<bool> Exists(const Context& ctx, std::string_view path) override;
  brelt::Result<std::string> Read(const Context& ctx, std::string_view path) override;
  Status Write(const Context& ctx, std::string_view path, std::string_view data) override;

  const sshtools::Endpoint& server() const { return server_; }

  // Internal, exposed for tests: the privilege prefix ("" for root, else
  // "sudo -n ") and the remote command lines.
  std::string privilege() const;
  brelt::Result<std::string> execLine(const std::vector<std::string>& args) const;
  std::string existsLine(std::string_view path) const;
  std::string readLine(std::string_view path) const;
  std::string installLine(std::string_view tmp, std::string_view path, std::string_view suffix) const;

 private:
  sshtools::Endpoint server_;
};

// The endpoint's one validation (sshtools::Endpoint::Validate), its message
// after "device/ssh: ".
brelt::Result<std::shared_ptr<SSHRemote>> NewSSHRemote(sshtools::Endpoint server);

}  // namespace brelt::device
