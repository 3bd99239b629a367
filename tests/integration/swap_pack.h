// The client pack of a move to a new server, for the tests that move one to
// a real sshd (sshd_harness.h): client "anna"'s toolkit archive, a real gzip
// tar holding its client.env and the stand-in toolkit (tests/fakes/drumla)
// as its home, which the move calls the way it calls the real one
// ("cd HOME && ./drumla server install anna", no --root).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/tar.h"
#include "base/error.h"
#include "support/support.h"

namespace brelt::testing {

// The pack's client.env (the old server's address).
inline constexpr char kSwapClientEnv[] =
    "# client settings\nDOMAIN=anna.example\nUUID=11111111-2222\nREALITY_PUBLIC_KEY=pubkey\n"
    "SERVER_IP=198.51.100.1\nSERVER_SSH_PORT=22\nDEVICE_UUIDS=a,b\n";

// The gzip tar of client "anna" with the stand-in toolkit; `switches` are
// files put beside it (the stand-in's fail-… and hold-… switches).
inline Result<std::string> SwapPack(const std::map<std::string, std::string>& switches = {}) {
  const std::string home = "drumla-anna/development/drumla/";
  const auto fakes = SourceDir() / "tests" / "fakes" / "drumla";
  std::vector<archive::File> files = {
      {"drumla-anna/clients/anna/vpn/client.env", 0600, kSwapClientEnv},
      {home + "drumla", 0755, ReadFile(fakes / "drumla")},
      {home + "sub/build-sub.py", 0755, ReadFile(fakes / "sub" / "build-sub.py")},
      {home + "sub/deploy-sub.sh", 0755, ReadFile(fakes / "sub" / "deploy-sub.sh")},
  };
  for (const auto& [name, content] : switches) files.push_back({home + name, 0644, content});
  return archive::PackTarGz(files);
}

}  // namespace brelt::testing
