// The local VPN configuration file vpn.conf: shell-style assignments from
// which the console needs the server's address and the entry port.
//
// THREAD-SAFETY: a pure function, safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelt::parse {

struct ClientConf {
  std::string ServerIP;    // canonical address text, a zone kept ("fe80::1%eth0")
  int64_t EntryPort = 443;
};

// Reads SERVER_IP (required) and ENTRY_PORT (1..65535, 443 when absent).
// Lines may carry an "export " prefix, values may be quoted; comments, other
// keys and lines without "=" are skipped; a repeated key takes the later value.
Result<ClientConf> ParseClientConf(std::string_view text);

}  // namespace brelt::parse
