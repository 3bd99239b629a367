// `brelt serve`: loads the profile, builds the service and its helpers,
// writes the address file beside the token file, announces itself on
// standard error (address and token file, never the token), then serves
// until an interrupt or terminate signal.
//
// Ways out:
//   - a signal, at any moment from the start of RunServe (before the token
//     and address files are written) to its end: graceful shutdown that
//     waits for running requests (clients cannot hold it: bodies, replies
//     and lingering closes are timed, idle connections closed; further
//     signals are swallowed meanwhile); the token and address files are
//     removed; none is returned, so the program exits 0;
//   - the HTTP server fails: the address file is removed, the token file
//     stays (the next start overwrites it), and its error is returned.
// Background loops get a run context that a signal cancels; they are
// stopped and joined on the way out, so none outlives the service object.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "oslayer/windows_os.h"
#include "service/settings.h"

namespace brelt::service {

// `profilePath` empty: no client profile.
Status RunServe(std::string_view profilePath);

// The address file: "service-addr" in the token file's folder.
std::filesystem::path AddrFilePath(const std::filesystem::path& tokenPath);

// The desktop seam's part of the settings: the local vpn.conf, the
// subscription's address, the address-echo service, the captive probe's
// page, Happ.exe and the DNS probe's window; an unset setting keeps the
// seam's default. The installer's copy of the subscription is
// "subscription.txt" beside the profile (`profilePath`, may be empty).
oslayer::WindowsOSConfig DesktopSettings(const Settings& settings, std::string_view profilePath);

// "command-replay.jsonl" in the per-user folder; empty when that folder is
// unknown.
std::filesystem::path CommandReplayPath();

}  // namespace brelt::service
