// Host-key pins: every connection to the client's server (and to the logs
// server) trusts exactly one recorded host key. This unit scans a server's
// ed25519 key with ssh-keyscan, writes it as a pin file in the OpenSSH
// known-hosts format (0600 in a 0700 folder, replaced whole through a ".tmp"
// file and a rename), tells whether a pin exists, and builds the options that
// make ssh and scp insist on the pin once it exists and accept a first key only
// while there is none.
//
// THREAD-SAFETY: stateless; two writers of one pin path race on the rename
// (the last one wins whole), readers always see a complete file.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brelt::knownhosts {

// True when `pin` is not empty and names an existing regular file of more
// than 0 bytes.
bool Pinned(const std::filesystem::path& pin);

// Host-key options for ssh and scp: the pin with StrictHostKeyChecking=yes
// once it exists; before that accept-new, recording the first key in `pin`
// when a path is given.
std::vector<std::string> StrictOpts(const std::filesystem::path& pin);

// Scans one host and port; the known-hosts lines (filtered) or an error.
using ScanFunc = std::function<Result<std::string>(const Context&, std::string_view host, int port)>;

// The production scanner: ssh-keyscan for the ed25519 key, bound to `ctx`.
Result<std::string> ScanKeyscan(const Context& ctx, std::string_view host, int port);

// Scans with `scan` and writes the pin, only when the scan gave a key line
// for exactly this host and port.
Status ScanAndPin(const Context& ctx, const std::filesystem::path& pin, std::string_view host, int port,
                  const ScanFunc& scan);

// Writes the given key lines as the pin (filtered; a final line feed added).
Status WritePin(const std::filesystem::path& pin, std::string_view lines);

// Puts `lines` in the pin as the keys of this host and port and keeps every
// other host's lines: the lines that named this host and port lose that
// name (and go when it was their only one); of `lines`, those for this host
// and port are added. Used when one host of a pin that may hold several
// (the client's server, the logs server) changed its key. A missing pin is
// created; an unreadable one is left alone. Writers in this and other
// processes take turns through a lock file beside the pin.
Status ReplaceHostKeys(const std::filesystem::path& pin, std::string_view lines, std::string_view host, int port);

// True when some key line is for this host and port: the bare host for port 0
// or 22, else "[host]:port". Hashed names and marker lines never match.
bool HasHostKey(std::string_view lines, std::string_view host, int port);

}  // namespace brelt::knownhosts
