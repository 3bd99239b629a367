// The client pack of a move to a new server, for the tests that move one to
// a real sshd (sshd_harness.h): client "anna"'s toolkit archive, a real gzip
// tar holding its client.env and a stand-in toolkit program that installs
// and probes.
#pragma once

#include <string>
#include <string_view>

#include "archive/tar.h"
#include "base/error.h"

namespace brelt::testing {

// The pack's client.env (the old server's address).
inline constexpr char kSwapClientEnv[] =
    "# client settings\nDOMAIN=anna.example\nUUID=11111111-2222\nREALITY_PUBLIC_KEY=pubkey\n"
    "SERVER_IP=198.51.100.1\nSERVER_SSH_PORT=22\nDEVICE_UUIDS=a,b\n";

// The gzip tar of client "anna". The stand-in toolkit's "server install
// <slug>" runs `installPrefix` (shell text; empty for a plain install) and
// then marks the toolkit root as installed; "server probe <slug>" checks the
// mark.
inline Result<std::string> SwapPack(std::string_view installPrefix = {}) {
  std::string toolkit =
      "#!/bin/sh\n"
      "root=$(cd \"$(dirname \"$0\")/../..\" && pwd)\n"
      "case \"$1 $2\" in\n"
      "  \"server install\") " +
      std::string(installPrefix) +
      " echo \"$3\" > \"$root/installed\" ;;\n"
      "  \"server probe\") test -f \"$root/installed\" || { echo \"не установлено\" >&2; exit 1; } ;;\n"
      "  *) echo \"неизвестная команда: $*\" >&2; exit 2 ;;\n"
      "esac\n";
  return archive::PackTarGz({{"drumla-anna/clients/anna/vpn/client.env", 0600, kSwapClientEnv},
                             {"drumla-anna/development/drumla/drumla", 0755, toolkit}});
}

}  // namespace brelt::testing
