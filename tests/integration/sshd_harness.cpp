/*
 * Runs a real OpenSSH server on loopback for tests, with throwaway keys and configuration in a
 * temporary folder, and also offers a listener that sends an SSH banner and then goes silent.
 * Construction makes the keys, then picks a port, writes the configuration and spawns sshd. A
 * drain thread collects sshd's standard error under a mutex, and the starting thread waits on that
 * log for the listening line. Folder, client key and port outlive a stop, so a later start comes
 * back at the same address. On Windows the same interface consists of stubs.
 */
#include "sshd_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace brelt::testing {

namespace fs = std::filesystem;

#ifdef _WIN32

bool SSHServerAvailable(std::string* why) {
  if (why) *why = "no OpenSSH server in wine";
  return false;
}

// Present on Windows so that dir() has a real folder to return a reference to.
struct SSHServer::Impl {
  TempDir dir;
};

SSHServer::SSHServer(SSHServerOptions) : impl_(std::make_unique<Impl>()) {
  ADD_FAILURE() << "no OpenSSH server in wine";
}
SSHServer::~SSHServer() = default;
bool SSHServer::running() const { return false; }
std::string SSHServer::host() const { return {}; }
int SSHServer::port() const { return 0; }
std::string SSHServer::user() const { return {}; }
fs::path SSHServer::clientKey() const { return {}; }
std::string SSHServer::knownHostsLine() const { return {}; }
const fs::path& SSHServer::dir() const { return impl_->dir.path(); }
platform::ProcessResult SSHServer::Exec(std::string_view) const { return {}; }
void SSHServer::Stop() {}
bool SSHServer::Start() { return false; }
bool SSHServer::RestartWithNewHostKey() { return false; }
void SSHServer::KillWithSessions() {}

std::string RootPasswordServerUnavailable() { return "no OpenSSH server in wine"; }
SSHServerOptions RootPasswordOptions(const fs::path&, std::string_view) { return {}; }

BannerOnlyServer::BannerOnlyServer() { ADD_FAILURE() << "no ssh client in wine"; }
BannerOnlyServer::~BannerOnlyServer() = default;

#else

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kUnshare = "/usr/bin/unshare";
// Upper bound on the wait for the listening line; an sshd that exits sooner ends the wait through
// `eof`.
constexpr auto kStartTimeout = std::chrono::seconds(30);

// A port that was free a moment ago on 127.0.0.1 (or ::1).
int freePort(bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The zeroed storage leaves the port at 0, which asks the kernel to choose a free one;
  // getsockname then reads the choice back.
  sockaddr_storage addr{};
  socklen_t len;
  if (ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  ::close(fd);
  return port;
}

// An sshd that does not run as root can log in only its own account, so the login is the user
// running the tests.
std::string currentUser() {
  passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "root";
}

bool keygen(const fs::path& key, std::string_view comment) {
  // ssh-keygen asks before it overwrites a key. Removing both halves first lets a new host key
  // take the old one's path without a prompt.
  fs::remove(key);
  fs::remove(fs::path(key.string() + ".pub"));
  platform::ProcessSpec spec;
  spec.program = "ssh-keygen";
  spec.args = {"-q", "-t", "ed25519", "-N", "", "-C", std::string(comment), "-f", key.string()};
  auto r = platform::Run(Context::Background().withTimeout(std::chrono::seconds(30)), spec);
  if (!r.has_value() || r->exitCode != 0) {
    ADD_FAILURE() << "ssh-keygen " << key << ": " << (r.has_value() ? r->err : r.error().message());
    return false;
  }
  return true;
}

// Every process's parent, from /proc/<pid>/stat (the field after the
// command name, which may itself hold blanks and parentheses).
std::map<pid_t, pid_t> parentsOfAll() {
  std::map<pid_t, pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries such as "self" parse as 0 and are skipped; a name with anything after the digits
    // fails the second test.
    if (pid <= 0 || *end != '\0') continue;
    std::string stat = ReadFile(fs::path("/proc") / e->d_name / "stat");
    // The last parenthesis ends the name: "42 (a) b) S 7" leaves " S 7", so the parent is 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2) {
      out[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    }
  }
  ::closedir(proc);
  return out;
}

// `root` and every process below it.
std::set<pid_t> treeOf(pid_t root) {
  std::map<pid_t, pid_t> parents = parentsOfAll();
  std::set<pid_t> tree = {root};
  // One pass over the snapshot is not enough, because the map runs in pid order and a child can
  // have a lower pid than its parent. With root 50, 60 under 50 and 55 under 60, the first pass
  // adds 60, the second adds 55, and the third adds nothing and ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents) {
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

}  // namespace

bool SSHServerAvailable(std::string* why) {
  if (::access(kSshd, X_OK) != 0) {
    if (why) *why = "no OpenSSH server (/usr/sbin/sshd) on this machine";
    return false;
  }
  return true;
}

// `log` and `eof` are shared with the drain thread and guarded by `mu`. `pid` is above 0 from a
// spawn until the process is reaped, and port 0 means none was chosen yet.
struct SSHServer::Impl {
  SSHServerOptions options;
  TempDir dir;
  int port = 0;
  pid_t pid = -1;
  std::thread drain;
  std::mutex mu;
  std::condition_variable cv;
  std::string log;  // sshd's standard error so far
  bool eof = false;

  fs::path hostKey() const { return dir / "ssh_host_ed25519_key"; }
  fs::path clientKey() const { return dir / "client_ed25519"; }
  fs::path config() const { return dir / "sshd_config"; }

  // Runs once, from the constructor; what it makes is reused by later starts, except a host key
  // that RestartWithNewHostKey replaces.
  bool prepare() {
    if (!keygen(clientKey(), "brelt-test-client") || !keygen(hostKey(), "brelt-test-host")) return false;
    std::string pub = ReadFile(fs::path(clientKey().string() + ".pub"));
    WriteFile(dir / "authorized_keys", pub);
    // The login's home for the shell's start-up files: an empty folder, so
    // the remote commands never run whatever the machine's own ~/.bashrc
    // does (bash reads it for every command sshd starts).
    fs::create_directories(dir / "home");
    // As root sshd needs its privilege-separation folder, which the system's
    // own service creates at boot; an empty root-owned folder is all it wants.
    if (::getuid() == 0 && !fs::exists("/run/sshd")) ::mkdir("/run/sshd", 0755);
    return true;
  }

  // Written again for each attempt, since the port may have changed. StrictModes is off so that
  // the ownership and modes of the temporary folder and its parents cannot make sshd reject the
  // key file.
  void writeConfig() {
    std::string text = fmt::format(
        "Port {}\n"
        "ListenAddress {}\n"
        "HostKey {}\n"
        "PidFile none\n"
        "UsePAM no\n"
        "StrictModes no\n"
        "AuthorizedKeysFile {}\n"
        "PubkeyAuthentication yes\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "PermitRootLogin prohibit-password\n"
        "Subsystem sftp internal-sftp\n"
        "SetEnv HOME={}\n"
        "LogLevel INFO\n",
        port, options.ipv6 ? "::1" : "127.0.0.1", hostKey().string(), (dir / "authorized_keys").string(),
        (dir / "home").string());
    // The extra lines go last because a Match block covers everything after it. For most keywords
    // sshd keeps the first value it reads, so a plain extra line does not override one above,
    // while a Match block does.
    for (const auto& line : options.extraConfig) text += line + "\n";
    WriteFile(config(), text);
  }

  // Spawns sshd with its standard error on a pipe that a thread keeps
  // draining (so sshd never blocks on a full pipe); true once sshd said it
  // listens, false when it exited first or took too long.
  bool spawn() {
    // Both ends close on exec; the child keeps just the copy placed on descriptor 2, because dup2
    // clears that flag.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // -D keeps sshd in the foreground, so the spawned pid is the listener itself; -e sends its log
    // to standard error, which is the pipe.
    std::vector<std::string> args = {kSshd, "-D", "-e", "-f", config().string()};
    // The private mount namespace keeps the bind mounts visible to this sshd and its children,
    // leaving the machine's own files as they are. With shadow file s and one pair a, b the script
    // sees $0=s, $1=a, $2=b; after one round $1 is "--", which the last shift drops before the
    // exec.
    if (!options.shadowFile.empty() || !options.binds.empty()) {
      // unshare and the shell both exec, so the pid stays sshd's own. The
      // shadow file (or an empty word) comes first, the binds as pairs before
      // a "--", sshd's command line after.
      args = {kUnshare, "--mount", "--propagation", "private", "/bin/sh", "-c",
              "if [ -n \"$0\" ]; then mount --bind \"$0\" /etc/shadow || exit 1; fi\n"
              "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || exit 1; shift 2; done\n"
              "shift; exec \"$@\"",
              options.shadowFile.string()};
      for (const auto& [from, to] : options.binds) {
        args.push_back(from.string());
        args.push_back(to);
      }
      for (std::string a : {std::string("--"), std::string(kSshd), std::string("-D"), std::string("-e"),
                            std::string("-f"), config().string()}) {
        args.push_back(std::move(a));
      }
    }
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    // The parent closes its write end next; while it stayed open, the drain thread would not see
    // the end of the pipe when sshd exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid = -1;
      ADD_FAILURE() << "sshd: posix_spawn: " << rc;
      return false;
    }
    {
      // A listening line left from an earlier run would satisfy the wait below at once.
      std::lock_guard lock(mu);
      log.clear();
      eof = false;
    }
    int readFd = fds[0];
    drain = std::thread([this, readFd] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(readFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Taken after the read, so a read that blocks does not hold up the thread waiting on the
        // log.
        std::lock_guard lock(mu);
        if (n <= 0) {
          eof = true;
          cv.notify_all();
          break;
        }
        log.append(buf, static_cast<size_t>(n));
        cv.notify_all();
      }
      ::close(readFd);
    });
    std::unique_lock lock(mu);
    bool ready = cv.wait_for(lock, kStartTimeout, [this] {
      return eof || log.find("Server listening on") != std::string::npos;
    });
    // On false the process and the drain thread may still exist, so the caller has to call stop().
    return ready && !eof;
  }

  // A second call does nothing: the pid is already -1 and the thread is joined. The destructor
  // relies on this after an explicit Stop().
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
    // Session processes that sshd forked hold the pipe too; they end with
    // their client connections, which the tests have closed by now.
    if (drain.joinable()) drain.join();
  }

  // The whole tree is stopped first, level by level, so that nothing forks
  // a process the kill would miss; then everything stopped is killed at once.
  void killTree() {
    if (pid <= 0) return;
    std::set<pid_t> stopped;
    // A process can fork between the snapshot and its SIGSTOP. The next snapshot shows that child
    // under its now frozen parent, so the loop ends only when a whole round finds nothing new.
    for (bool grew = true; grew;) {
      grew = false;
      for (pid_t p : treeOf(pid)) {
        if (stopped.insert(p).second) {
          ::kill(p, SIGSTOP);
          grew = true;
        }
      }
    }
    // SIGKILL also ends stopped processes. The set was gathered beforehand, so children that lose
    // their parent during this loop are still reached.
    for (pid_t p : stopped) ::kill(p, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    if (drain.joinable()) drain.join();
  }

  // With `newPort` each of up to five attempts probes a fresh port. Without it the earlier port is
  // kept and a failed attempt is final, because clients already know that address.
  bool start(bool newPort) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (newPort || port == 0) port = freePort(options.ipv6);
      writeConfig();
      if (spawn()) return true;
      std::string seen;
      {
        std::lock_guard lock(mu);
        seen = log;
      }
      stop();
      // Another process took the port between the probe and the bind: try
      // another one, unless the port is fixed (a restart on the same port).
      if (!newPort || seen.find("Bind to port") == std::string::npos) {
        ADD_FAILURE() << "sshd did not start:\n" << seen;
        return false;
      }
    }
    ADD_FAILURE() << "sshd: no free port";
    return false;
  }
};

// A failure here is recorded against the test and leaves running() false; nothing is thrown for
// it.
SSHServer::SSHServer(SSHServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!SSHServerAvailable(nullptr)) {
    ADD_FAILURE() << "no /usr/sbin/sshd";
    return;
  }
  if (impl_->prepare()) impl_->start(true);
}

SSHServer::~SSHServer() { impl_->stop(); }

// Tells whether a start succeeded with no stop or kill since; the process itself is not asked.
bool SSHServer::running() const { return impl_->pid > 0; }
std::string SSHServer::host() const { return impl_->options.ipv6 ? "::1" : "127.0.0.1"; }
int SSHServer::port() const { return impl_->port; }
std::string SSHServer::user() const { return currentUser(); }
fs::path SSHServer::clientKey() const { return impl_->clientKey(); }
const fs::path& SSHServer::dir() const { return impl_->dir.path(); }

std::string SSHServer::knownHostsLine() const {
  std::string pub = ReadFile(fs::path(impl_->hostKey().string() + ".pub"));
  auto fields = strings::Fields(pub);
  if (fields.size() < 2) return {};
  return fmt::format("[{}]:{} {} {}\n", host(), impl_->port, fields[0], fields[1]);
}

// The options keep the user's own ssh state out: no prompts, no known_hosts read or written, no
// other keys offered from an agent. A remote command's failure comes back as its exit code; only a
// failure to run ssh itself is recorded against the test, with -1 as the code.
platform::ProcessResult SSHServer::Exec(std::string_view command) const {
  platform::ProcessSpec spec;
  spec.program = "ssh";
  spec.args = {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes", "-i", clientKey().string(),
               "-p", std::to_string(impl_->port), user() + "@" + host(), std::string(command)};
  auto r = platform::Run(Context::Background().withTimeout(std::chrono::seconds(60)), spec);
  if (!r.has_value()) {
    ADD_FAILURE() << "ssh: " << r.error().message();
    return {.exitCode = -1, .out = {}, .err = r.error().message()};
  }
  return *r;
}

void SSHServer::Stop() { impl_->stop(); }

bool SSHServer::Start() {
  if (running()) return true;
  return impl_->start(false);
}

void SSHServer::KillWithSessions() { impl_->killTree(); }

// The port stays the same, so a client that recorded the old key meets a different one at a known
// address. If the new key cannot be made, the server stays stopped.
bool SSHServer::RestartWithNewHostKey() {
  impl_->stop();
  if (!keygen(impl_->hostKey(), "brelt-test-host")) return false;
  return impl_->start(false);
}

// An empty result means the server can run. Reading /etc/shadow and mounting over it need root
// too.
std::string RootPasswordServerUnavailable() {
  std::string why;
  if (!SSHServerAvailable(&why)) return why;
  if (::geteuid() != 0) return "sshd checks a root password only when it runs as root";
  return {};
}

// Builds a copy of the machine's shadow file with only root's hash replaced; spawn() mounts it
// over /etc/shadow for sshd alone. `shadow` must therefore still exist when the server starts.
SSHServerOptions RootPasswordOptions(const fs::path& shadow, std::string_view password) {
  platform::ProcessSpec hash;
  hash.program = "openssl";
  hash.args = {"passwd", "-6", "-stdin"};
  // Standard input keeps the password off the command line, where other processes could read it.
  hash.stdinData = std::string(password) + "\n";
  auto hashed = platform::Run(Context::Background(), hash);
  if (!hashed.has_value() || hashed->exitCode != 0) {
    ADD_FAILURE() << "openssl passwd: " << (hashed.has_value() ? hashed->err : hashed.error().message());
    return {};
  }
  const std::string machine = ReadFile("/etc/shadow");
  std::string text;
  for (std::string_view line : strings::Split(machine, '\n')) {
    if (line.empty()) continue;
    if (line.starts_with("root:")) {
      // The hash is the second field: "root:*:19000:0" becomes "root:$6$...:19000:0", and trimming
      // drops the newline openssl prints.
      auto f = strings::Split(line, ':');
      f[1] = strings::TrimSpace(hashed->out);
      std::vector<std::string> parts(f.begin(), f.end());
      text += strings::Join(parts, ":") + "\n";
    } else {
      text += std::string(line) + "\n";
    }
  }
  EXPECT_NE(text.find("root:$6$"), std::string::npos) << "no root line in /etc/shadow";
  WriteFile(shadow, text);
  SSHServerOptions opts;
  opts.shadowFile = shadow;
  // Lifts the general ban on passwords for root alone.
  opts.extraConfig = {"Match User root", "  PasswordAuthentication yes", "  PermitRootLogin yes"};
  return opts;
}

BannerOnlyServer::BannerOnlyServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "BannerOnlyServer: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    // Closing a connection would show the client an end of file; held open, it leaves the client
    // waiting after the banner.
    std::vector<int> held;
    for (;;) {
      // The wait has no time-out, so the wake pipe is how the destructor gets the thread out of
      // it.
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
      // After an interrupted wait both revents are 0, so the checks below lead to another round.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      static constexpr std::string_view kBanner = "SSH-2.0-OpenSSH_9.2 stalled\r\n";
      (void)!::send(c, kBanner.data(), kBanner.size(), MSG_NOSIGNAL);
      held.push_back(c);  // read nothing, answer nothing
    }
    for (int c : held) ::close(c);
  });
}

BannerOnlyServer::~BannerOnlyServer() {
  if (thread_.joinable()) {
    (void)!::write(wakeFd_[1], "x", 1);
    thread_.join();
  }
  // Closed only after the join, because the thread polls these descriptors until it ends.
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

#endif

std::string ExampleProfileAt(const SSHServer& server) {
  std::string profile = ExampleProfileText();
  for (auto [from, to] : {std::pair<std::string, std::string>{"\"logs.corvanta.example\"", "\"127.0.0.1\""},
                          {"\"port\": 22", fmt::format("\"port\": {}", server.port())},
                          {"\"brelt-ivanov\"", "\"" + server.user() + "\""}}) {
    size_t at = profile.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at == std::string::npos) return {};
    profile.replace(at, from.size(), to);
  }
  return profile;
}

}  // namespace brelt::testing
