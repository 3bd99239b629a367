// `brelt onboard`: reads the options, pins the client server's host key when
// asked, bakes the bundle, delivers it under a fresh token and prints the
// link to send to the client, then reminds that deploying the server toolkit
// is a separate step.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "base/error.h"
#include "knownhosts/knownhosts.h"

namespace brelt::onboard {

// The usage error when --client, --brelt-binary or --web-root is missing.
inline constexpr std::string_view kUsage =
    "использование: brelt onboard --client <client.json> --brelt-binary <файл> --web-root <каталог> "
    "[--box-root <DR_ROOT>] [--ssh-host <host> --ssh-port 22] [--binary-name brelt|brelt.exe] [--file-name ...]";

// The prefix of the private temporary folder the pin is taken in.
inline constexpr std::string_view kPinPrefix = "vpn-brelt-pin-";

// Prints the results to `out`, the option parser's complaints and the
// reminder to `err`. The host key is scanned with ssh-keyscan.
Status RunOnboard(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The same with another scanner (tests).
Status RunOnboard(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                  const knownhosts::ScanFunc& scan);

}  // namespace brelt::onboard
