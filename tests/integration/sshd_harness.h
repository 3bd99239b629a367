// A real OpenSSH server for tests: Debian's /usr/sbin/sshd on 127.0.0.1 and a
// free port, running as the current user with its own ed25519 host key, its
// own sshd_config and an authorized_keys that admits one client key made for
// the test, all inside a temporary folder. The server is started with
// "-D -e -f config" and is ready once it has announced that it listens; it is
// stopped by its process id.
//
// Tests that need it are host-only: under wine there is no OpenSSH server, so
// they skip themselves with BRELT_SKIP_WITHOUT_SSHD().
//
// Faults for tests: Stop() and Start() take the server down and bring it back
// on the same port; RestartWithNewHostKey() comes back on the same port with a
// freshly generated host key (what a replaced server looks like to a client);
// KillWithSessions() ends the server and every process it started (sessions
// and the commands they run) with SIGKILL, as a server that goes down in the
// middle of an operation, and Start() brings it back.
//
// THREAD-SAFETY: one SSHServer per test; its methods are not to be called
// from several threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/support.h"

namespace brelt::testing {

// False (with the reason) where no OpenSSH server can run: the Windows build.
bool SSHServerAvailable(std::string* why);

#define BRELT_SKIP_WITHOUT_SSHD()                                   \
  do {                                                              \
    std::string brelt_sshd_why_;                                    \
    if (!::brelt::testing::SSHServerAvailable(&brelt_sshd_why_)) {  \
      GTEST_SKIP() << brelt_sshd_why_;                              \
    }                                                               \
  } while (0)

struct SSHServerOptions {
  // Lines appended to the generated sshd_config.
  std::vector<std::string> extraConfig;
  // When set, sshd runs in a private mount namespace ("unshare -m") with this
  // file bind-mounted over /etc/shadow, so a test can log in with a password
  // it chose while the machine's own accounts stay untouched. Root only.
  std::filesystem::path shadowFile;
  // Bind mounts in sshd's private mount namespace (with or without
  // shadowFile; root only), each a local folder or file shown at an absolute
  // path: e.g. a scratch folder over /root, so that what a client writes into
  // root's home lands in the test's folder and the machine's own /root is
  // never touched.
  std::vector<std::pair<std::filesystem::path, std::string>> binds;
  // Listen on ::1 instead of 127.0.0.1 (host() is then "::1").
  bool ipv6 = false;
};

// Empty when a server admitting root with a password can run here; else why
// not, for GTEST_SKIP: no sshd (wine), or not root (sshd checks a password
// against the shadow file only when it runs as root).
std::string RootPasswordServerUnavailable();

// Options for a server admitting root with `password`: writes to `shadow` a
// copy of the machine's /etc/shadow with root's hash replaced (SHA-512
// crypt) and allows root's password login. Fails the test on error.
SSHServerOptions RootPasswordOptions(const std::filesystem::path& shadow, std::string_view password);

class SSHServer {
 public:
  // Generates the keys and the configuration and starts the server; a
  // failure fails the test (check `running()` before going on).
  explicit SSHServer(SSHServerOptions options = {});
  ~SSHServer();
  SSHServer(const SSHServer&) = delete;
  SSHServer& operator=(const SSHServer&) = delete;

  bool running() const;
  // "127.0.0.1", or "::1" for a server made with `ipv6`.
  std::string host() const;
  int port() const;
  // The user sshd runs as and admits (the current user).
  std::string user() const;
  // The private key that authorized_keys admits (mode 0600).
  std::filesystem::path clientKey() const;
  // The current host key as a known-hosts line for "[host]:port", ending
  // with a line feed.
  std::string knownHostsLine() const;
  // The scratch folder holding keys and configuration; tests may put their
  // own files beside them.
  const std::filesystem::path& dir() const;

  // Runs `command` on the server through ssh with the client key, accepting
  // whatever host key it shows (for test checks only). Fails the test when
  // ssh cannot be started.
  platform::ProcessResult Exec(std::string_view command) const;

  void Stop();
  bool Start();
  bool RestartWithNewHostKey();
  void KillWithSessions();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The example profile whose logs server (and so the exceptions store) is
// `server`; empty, with a test failure, when the example changed shape.
std::string ExampleProfileAt(const SSHServer& server);

// A TCP server on 127.0.0.1 that accepts every connection, sends an SSH
// banner and then nothing at all: a server that hangs after its banner. It
// holds the connections until it is destroyed. POSIX only (the tools it is
// for are host-only too).
class BannerOnlyServer {
 public:
  BannerOnlyServer();
  ~BannerOnlyServer();
  BannerOnlyServer(const BannerOnlyServer&) = delete;
  BannerOnlyServer& operator=(const BannerOnlyServer&) = delete;
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace brelt::testing
