// The remote store of the exceptions: "exceptions.json" and
// "phone-overlay.json" in one folder on the user's server, read and written
// through the server's sshtools::Endpoint (key-only log-in, the host-key pin,
// keep-alives, an overall deadline, Russian messages for a changed key, a
// stalled or unknown server and a refused log-in).
//
// One connection reads and one writes. The write sends both files through
// ssh's standard input to one remote command, which keeps them under
// temporary names, checks that they arrived whole, and then, holding a lock
// file in the folder (flock), checks that the stored document is still the
// one that was read, renames the overlay and the document into place
// ("mv -fT": never into a folder of that name) and checks that the new
// document stands there. A second desktop that saved in between makes the
// write answer ErrConflict with nothing changed. Nothing of the store passes
// through a local file or through scp, so the folder's name only ever meets
// the remote shell inside single quotes.
//
// THREAD-SAFETY: Load and Save may run from several threads; the Manager
// serialises its own calls, the remote lock everybody's renames.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "exceptions/manager.h"
#include "platform/process.h"
#include "sshtools/endpoint.h"

namespace brelt::exceptions {

// Where the exceptions live: the user's server and the folder on it.
struct SSHTarget {
  sshtools::Endpoint Server;  // key log-in; KnownHostsPath is the pin file
  std::string RemoteDir;      // absolute folder on the server
  // The longest one read or one write may take, connection included.
  std::chrono::seconds Limit = sshtools::kRunLimit;
};

class SSHStore : public Store {
 public:
  explicit SSHStore(SSHTarget target) : target_(std::move(target)) {}
  Result<std::string> Load(const Context& ctx) override;
  Status Save(const Context& ctx, std::string_view previous, std::string_view document,
              std::string_view overlay) override;
  const SSHTarget& target() const { return target_; }

 private:
  // The one ssh run of an operation: `command` for the remote shell,
  // `input` its standard input, each captured output at most `outputLimit`
  // bytes. Any exit status is a result; the rest fails as the endpoint says.
  Result<platform::ProcessResult> call(const Context& ctx, const platform::ProcessSpec& spec) const;
  platform::ProcessSpec spec(std::string_view command, std::optional<std::string> input, size_t outputLimit) const;

  SSHTarget target_;
};

// Checks the endpoint (its one validation, after "exceptions/ssh: ") and that
// RemoteDir is absolute, and makes the store.
Result<std::unique_ptr<SSHStore>> NewSSHStore(SSHTarget target);

}  // namespace brelt::exceptions
