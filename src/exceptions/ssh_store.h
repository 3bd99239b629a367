// The remote store of the exceptions: "exceptions.json" and
// "phone-overlay.json" in one folder on the user's server, read and written
// with the OpenSSH client tools under a key-only log-in and the host-key pin.
// A remote file is only ever replaced by uploading under a temporary name and
// "mv -f" over the old one, so no reader sees a partial file.
//
// THREAD-SAFETY: Load and Save may run from several threads; the Manager
// serialises its own calls.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "exceptions/manager.h"

namespace brelt::exceptions {

struct SSHConfig {
  std::string Host;
  std::string User;
  std::string KeyPath;
  int64_t Port = 22;
  std::string RemoteDir;       // absolute remote folder
  std::string KnownHostsPath;  // the pin file; empty: accept-new without a file
  int ConnectTimeout = 0;      // seconds; 0 or less means 10
};

class SSHStore : public Store {
 public:
  explicit SSHStore(SSHConfig cfg) : cfg_(std::move(cfg)) {}
  Result<std::string> Load(const Context& ctx) override;
  Status Save(const Context& ctx, std::string_view document, std::string_view overlay) override;
  const SSHConfig& config() const { return cfg_; }

 private:
  std::vector<std::string> options() const;
  Result<std::string> remote(const Context& ctx, std::string_view command) const;
  std::string folder() const;  // RemoteDir followed by "/"

  SSHConfig cfg_;
};

// ".new" and this process's id: appended to each file's name for the upload
// before the remote rename.
std::string uploadSuffix();

// Checks the settings (host and user, port, key, absolute folder) and makes
// the store.
Result<std::unique_ptr<SSHStore>> NewSSHStore(SSHConfig cfg);

}  // namespace brelt::exceptions
