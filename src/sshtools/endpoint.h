// One server reached over ssh: where it is, who logs in and how, which host
// key it must show. Every remote step of the program (device addition,
// journal shipping, the server move, the exceptions store) describes its
// server with an Endpoint and runs the OpenSSH tools through it, so that
// these hold for every run:
//
// - one validation (Validate): host and user can never be read as options or
//   change what a command line means, the port is 1..65535, a key log-in has
//   a key;
// - IPv6 literals work: ssh gets the host and the port as separate arguments,
//   scp destinations put the address in brackets ("user@[::1]:path");
// - remote paths given to scp mean the same to both scp protocols. The legacy
//   protocol (scp -O, which older Windows OpenSSH builds use) hands the path
//   to the server's shell, the SFTP protocol (the default since OpenSSH 9.0)
//   takes it literally and unquotes nothing; no quoting reads the same in
//   both. So SCP accepts only plain paths (letters, digits and "._/+-", which
//   neither reading changes), and a caller with any other folder uploads into
//   a plain one and moves the files with a quoted ssh command (Upload does);
// - the host key: StrictHostKeyChecking=yes against KnownHostsPath once that
//   pin exists, accept-new (recording the first key there) before, and
//   HashKnownHosts=no so that a first-use pin is recorded under the host's
//   name (the system's ssh_config may say yes);
// - time: ConnectTimeout (connect and banner), ServerAlive keep-alives (a
//   server gone silent is left after kAliveInterval * kAliveCount), and an
//   overall deadline: the caller's context, cut to `limit` (kRunLimit unless
//   the step is known to be long). A cancelled context kills the child;
// - failures speak Russian: Explain turns what the tools printed into one
//   line that says what happened and what to do (the key changed: contact
//   the operator; the server stalls; the address is unknown; the login was
//   refused; the tool is not installed), followed by the tool's own last
//   line. A remote command's failure quotes what it printed on standard error
//   and standard output, cut to a tail on a character boundary.
//
// THREAD-SAFETY: an Endpoint is a value; its methods are const and may run
// from any number of threads at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace brelt::sshtools {

// What went wrong, whatever the wording around it. Each error that Explain
// or a run gives wraps exactly one of these (or a remote command's failure,
// which wraps none).
inline const Error ErrBadEndpoint{Error::Sentinel, "негодные параметры ssh"};
inline const Error ErrHostKeyChanged{Error::Sentinel, "ключ сервера сменился"};
inline const Error ErrHostKeyMismatch{Error::Sentinel, "ключ сервера не совпадает с пином"};
inline const Error ErrStalled{Error::Sentinel, "сервер не отвечает"};
inline const Error ErrUnknownHost{Error::Sentinel, "адрес сервера не найден"};
inline const Error ErrLoginRefused{Error::Sentinel, "сервер не принял вход"};
inline const Error ErrUnreachable{Error::Sentinel, "сервер недоступен"};
inline const Error ErrConnectionFailed{Error::Sentinel, "подключение по ssh не удалось"};
inline const Error ErrNoTool{Error::Sentinel, "нет программы OpenSSH"};

// The longest a run may take unless the caller's context ends sooner or the
// caller gives a longer limit for a step known to be long.
inline constexpr std::chrono::seconds kRunLimit{30};
// Keep-alives: ServerAliveInterval and ServerAliveCountMax. They also end a
// server that hangs after its banner (ConnectTimeout covers only the connect
// and the banner itself), within 20 s, before kRunLimit would.
inline constexpr int kAliveInterval = 10;
inline constexpr int kAliveCount = 2;

struct Endpoint {
  std::string Host;  // a name or an address; an IPv6 address without brackets
  int Port = 22;
  std::string User;
  std::filesystem::path KeyPath;         // key log-in (unused when Askpass is set)
  std::filesystem::path KnownHostsPath;  // the pin; empty: accept-new, nothing recorded
  int ConnectTimeout = 0;                // seconds; 0 or less means 10
  // Set: password log-in, the password coming from this askpass program
  // (SSH_ASKPASS_REQUIRE=force, no agent, empty standard input).
  std::filesystem::path Askpass;

  // Host and user set and safe, port 1..65535, a key unless Askpass is set.
  // The error wraps ErrBadEndpoint; callers put their own prefix in front.
  Status Validate() const;
  // Only what ssh-keyscan needs: host set and safe, port 1..65535.
  Status ValidateAddress() const;

  // The server as the user reads it: "host", or "host:port" ("[v6]:port")
  // when the port is not 22.
  std::string Name() const;

  // The options every ssh and scp run gets, in order: the log-in set (key
  // only, or password only), the host-key options, keep-alives, and
  // HashKnownHosts=no.
  std::vector<std::string> Options() const;

  // ssh: options, "-p", port, user "@" host, then the remote command line
  // as one argument.
  platform::ProcessSpec SSH(std::string_view remoteCommand) const;

  // scp: options, "-P", port, the local files, then user "@" host ":"
  // remote path (host in brackets when it is an IPv6 address). The remote
  // path must be plain (see IsPlainRemotePath), else ErrBadEndpoint.
  Result<platform::ProcessSpec> SCP(const std::vector<std::string>& localFiles, std::string_view remotePath) const;

  // ssh-keyscan: "-t" "ed25519" "-p" port "-T" "10" host.
  platform::ProcessSpec Keyscan() const;

  // Runs the tool (a spec built above) to its end under the caller's context
  // cut to `limit`. Fails only when it could not run to the end: not
  // installed (ErrNoTool), no answer in time (ErrStalled, naming the
  // server), or cancelled (the context's error, unchanged). Any exit status
  // is a result.
  Result<platform::ProcessResult> Call(const Context& ctx, const platform::ProcessSpec& spec,
                                       std::chrono::seconds limit = kRunLimit) const;

  // Call, and a non-zero exit status becomes Explain's error.
  Result<platform::ProcessResult> Run(const Context& ctx, const platform::ProcessSpec& spec,
                                      std::chrono::seconds limit = kRunLimit) const;

  // The message of a run that ended with a non-zero status.
  Error Explain(const platform::ProcessSpec& spec, const platform::ProcessResult& result) const;

  // Copies the files into the existing remote folder `remoteDir`, each
  // under its base name, replacing earlier copies. A plain folder takes one
  // scp run; any other folder an ssh run making a private plain folder
  // (mktemp -d), the scp run into it, and an ssh run moving the files over
  // with quoted names and removing it (also after a failed copy).
  Status Upload(const Context& ctx, const std::vector<std::filesystem::path>& localFiles, std::string_view remoteDir,
                std::chrono::seconds limit = kRunLimit) const;
};

// Letters, digits and "._/+-", not empty and not beginning with "-": a path
// both scp protocols read the same way.
bool IsPlainRemotePath(std::string_view path);

// The host-key options for a pin file (see knownhosts::StrictOpts).
std::vector<std::string> HostKeyOpts(const std::filesystem::path& pin);

// True when `pin` names a regular file of more than 0 bytes.
bool PinExists(const std::filesystem::path& pin);

}  // namespace brelt::sshtools
