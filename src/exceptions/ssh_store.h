// The remote store of the exceptions: "exceptions.json" and
// "phone-overlay.json" in one folder on the user's server, read and written
// with the OpenSSH client under a key-only log-in and the host-key pin.
//
// One connection reads and one writes. The write sends both files through
// ssh's standard input to one remote command, which keeps them under
// temporary names, checks that they arrived whole, and then, holding a lock
// file in the folder (flock), checks that the stored document is still the
// one that was read, renames the overlay and the document into place
// ("mv -fT": never into a folder of that name) and checks that the new
// document stands there. A second desktop that saved in between makes the
// write answer ErrConflict with nothing changed.
//
// THREAD-SAFETY: Load and Save may run from several threads; the Manager
// serialises its own calls, the remote lock everybody's renames.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "exceptions/manager.h"
#include "platform/process.h"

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
  Status Save(const Context& ctx, std::string_view previous, std::string_view document,
              std::string_view overlay) override;
  const SSHConfig& config() const { return cfg_; }

 private:
  // The one place that starts ssh: `command` for the remote shell, `input`
  // its standard input, each captured output at most `outputLimit` bytes.
  Result<platform::ProcessResult> run(const Context& ctx, std::string_view command, std::optional<std::string> input,
                                      size_t outputLimit) const;

  SSHConfig cfg_;
};

// Checks the settings (host and user, port, key, absolute folder) and makes
// the store.
Result<std::unique_ptr<SSHStore>> NewSSHStore(SSHConfig cfg);

}  // namespace brelt::exceptions
