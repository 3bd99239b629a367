/*
 * Turns an Endpoint's fields into ssh, scp and ssh-keyscan command lines, runs them under a
 * deadline and translates what went wrong into one sentence with a sentinel to test for. A spec
 * comes from SSH, SCP or Keyscan; Call runs it and reports only runs that did not finish, Run adds
 * Explain for a non-zero status, and Upload chains several Runs. The builders check neither host,
 * user nor port, so Validate (or ValidateAddress before Keyscan) has to pass first. The state
 * shared between runs is the pin file on disk: whether it holds a key decides the host-key options
 * of each spec at the moment it is built.
 */
#include "sshtools/endpoint.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/private_dir.h"
#include "sshtools/sshtools.h"

namespace brelt::sshtools {

namespace fs = std::filesystem;

namespace {

// ssh ends with this status when it failed itself; any other status is the
// remote command's.
constexpr int kSSHOwnFailure = 255;

// Parameter errors are made here so that callers can test for ErrBadEndpoint whatever the text
// says.
Error bad(std::string text) { return Error::withCause(std::move(text), ErrBadEndpoint); }

// Letters, digits and the punctuation of names and addresses; ":" and "%" are there for IPv6 with
// a zone, as in "fe80::1%eth0". Brackets are refused because bracketed() adds them where they are
// needed. The parameter is unsigned so that bytes of non-ASCII text compare above "z" and fall
// outside the ranges.
bool hostChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '%';
}

// A user name must not end the user part early ("@"), start the path part
// for scp (":") or look like a local path to scp ("/", "\").
bool userChar(unsigned char c) { return c > 0x20 && c != 0x7f && c != '@' && c != ':' && c != '/' && c != '\\'; }

// A colon is the whole test: the port has its own field, so a colon in Host is read as part of an
// IPv6 literal.
bool isIPv6(std::string_view host) { return host.find(':') != std::string_view::npos; }

// Needed wherever a colon follows the host: "::1" with port 2222 would otherwise read "::1:2222",
// where the port looks like one more group of the address.
std::string bracketed(std::string_view host) {
  return isIPv6(host) ? fmt::format("[{}]", host) : std::string(host);
}

// What the tools' words say happened, in the order the checks must run: the
// changed-key banner also says "Host key verification failed".
enum class Cause { None, KeyChanged, KeyMismatch, UnknownHost, LoginRefused, Stalled, Refused, NoRoute, Other };

struct Marker {
  std::string_view text;
  Cause cause;
};

// The position in the table is the priority. ssh may print "ssh: connect to host h port 22:
// Connection refused", which holds two of these texts; the specific one stands earlier, so the
// answer is Refused and not Other. Keep broad texts below the narrow ones they can appear with.
// "Permission denied (" keeps its parenthesis so that a plain file-access error is not taken for a
// refused log-in.
constexpr std::array kMarkers = {
    Marker{"REMOTE HOST IDENTIFICATION HAS CHANGED", Cause::KeyChanged},
    Marker{"Host key verification failed", Cause::KeyMismatch},
    Marker{"host key is known for", Cause::KeyMismatch},
    Marker{"Could not resolve hostname", Cause::UnknownHost},
    Marker{"Name or service not known", Cause::UnknownHost},
    Marker{"nodename nor servname", Cause::UnknownHost},
    Marker{"No such host is known", Cause::UnknownHost},
    Marker{"Temporary failure in name resolution", Cause::UnknownHost},
    Marker{"Permission denied (", Cause::LoginRefused},
    Marker{"Permission denied, please try again", Cause::LoginRefused},
    Marker{"Too many authentication failures", Cause::LoginRefused},
    Marker{"timed out during banner exchange", Cause::Stalled},
    Marker{"Connection timed out", Cause::Stalled},
    Marker{"Operation timed out", Cause::Stalled},
    Marker{"not responding", Cause::Stalled},
    Marker{" timed out", Cause::Stalled},
    Marker{"Connection refused", Cause::Refused},
    Marker{"No route to host", Cause::NoRoute},
    Marker{"Network is unreachable", Cause::NoRoute},
    Marker{"kex_exchange_identification", Cause::Other},
    Marker{"Connection closed by", Cause::Other},
    Marker{"Connection reset by", Cause::Other},
    Marker{"ssh: connect to host", Cause::Other},
    Marker{"lost connection", Cause::Other},
};

// The first marker in table order wins, not the one that comes first in the text. The match is a
// case-sensitive substring search, and None means that no marker was found.
Cause causeOf(std::string_view toolText) {
  for (const Marker& m : kMarkers) {
    if (toolText.find(m.text) != std::string_view::npos) return m.cause;
  }
  return Cause::None;
}

// The last line that holds anything, trimmed.
std::string_view lastLine(std::string_view text) {
  // Trimming comes first, or a final newline would make the last line empty: "a\r\nb\r\n" becomes
  // "a\r\nb" and yields "b".
  text = strings::TrimSpace(text);
  size_t nl = text.find_last_of("\r\n");
  return nl == std::string_view::npos ? text : strings::TrimSpace(text.substr(nl + 1));
}

// A remote command's failure: what it printed on standard error and on
// standard output (a toolkit may explain itself on either), or the exit
// status when it printed nothing or its output went to the caller.
Error remoteFailure(const platform::ProcessResult& result, bool combined) {
  std::vector<std::string> parts;
  if (!combined) {
    for (const std::string* text : {&result.err, &result.out}) {
      std::string tail = OutputTail(*text);
      if (!tail.empty()) parts.push_back(std::move(tail));
    }
  }
  if (parts.empty()) return Error(ExitText(result.exitCode));
  return Error(strings::Join(parts, "; "));
}

// The sentence stays whole and only the tool's line goes through OutputTail; when the tool printed
// nothing, the colon is left out too.
Error withToolLine(std::string sentence, const Error& sentinel, std::string_view toolText) {
  std::string_view line = lastLine(toolText);
  if (!line.empty()) sentence += fmt::format(": {}", OutputTail(line));
  return Error::withCause(std::move(sentence), sentinel);
}

}  // namespace

bool IsPlainRemotePath(std::string_view path) {
  // A leading "-" could be read as an option, although "-" is allowed further on.
  if (path.empty() || path.front() == '-') return false;
  for (unsigned char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '/' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The error_code overloads make a missing or unreadable file a plain "no" instead of an exception.
// The test of ec matters for the size: file_size reports failure with the largest value, which
// would pass as "more than 0".
bool PinExists(const fs::path& pin) {
  if (pin.empty()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(pin, ec)) return false;
  auto size = fs::file_size(pin, ec);
  return !ec && size > 0;
}

std::vector<std::string> HostKeyOpts(const fs::path& pin) {
  if (PinExists(pin)) {
    return {"-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + platform::PathToUtf8(pin)};
  }
  // With no pin path, UserKnownHostsFile is not passed, and ssh takes the location of known keys
  // from its own configuration.
  if (pin.empty()) return {"-o", "StrictHostKeyChecking=accept-new"};
  return {"-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + platform::PathToUtf8(pin)};
}

namespace {

// The host must not be empty, since front() on an empty view is undefined; both callers test that
// before they come here.
Status checkHost(std::string_view host) {
  if (host.front() == '-') return Fail(bad("адрес сервера и пользователь не могут начинаться с «-»"));
  for (unsigned char c : host) {
    if (!hostChar(c)) {
      return Fail(bad(fmt::format("недопустимый адрес сервера {} (IPv6 пишется без скобок)", strings::Quote(host))));
    }
  }
  return Ok();
}

Status checkPort(int port) {
  if (port < 1 || port > 65535) return Fail(bad(fmt::format("порт ssh вне 1..65535: {}", port)));
  return Ok();
}

}  // namespace

// The order matters: the empty checks for Host and User come before the code that looks at their
// first character.
Status Endpoint::Validate() const {
  if (Host.empty()) return Fail(bad("не задан адрес сервера"));
  if (User.empty()) return Fail(bad("не задан пользователь ssh"));
  BRELT_TRY(checkPort(Port));
  if (Askpass.empty() && KeyPath.empty()) return Fail(bad("не задан SSH-ключ (вход только по ключу)"));
  if (User.front() == '-') return Fail(bad("адрес сервера и пользователь не могут начинаться с «-»"));
  BRELT_TRY(checkHost(Host));
  for (unsigned char c : User) {
    if (!userChar(c)) return Fail(bad(fmt::format("недопустимое имя пользователя {}", strings::Quote(User))));
  }
  return Ok();
}

Status Endpoint::ValidateAddress() const {
  if (Host.empty()) return Fail(bad("не задан адрес сервера"));
  BRELT_TRY(checkPort(Port));
  return checkHost(Host);
}

// With port 22 the host stands alone, so an IPv6 address is shown without brackets: "::1", but
// "[::1]:2222".
std::string Endpoint::Name() const {
  if (Port == 22) return Host;
  return fmt::format("{}:{}", bracketed(Host), Port);
}

std::vector<std::string> Endpoint::Options() const {
  int timeout = ConnectTimeout > 0 ? ConnectTimeout : kDefaultConnectTimeout;
  std::vector<std::string> opts;
  // Askpass alone selects the log-in method; when it is set, KeyPath is ignored even if it is
  // filled in.
  if (Askpass.empty()) {
    opts = KeyOnlyOpts(platform::PathToUtf8(KeyPath), timeout);
  } else {
    // Keys and keyboard-interactive are turned off so that the password is the one method tried,
    // and a single prompt makes a wrong password fail at once instead of asking the askpass
    // program again.
    opts = {"-o", "PreferredAuthentications=password",
            "-o", "PubkeyAuthentication=no",
            "-o", "KbdInteractiveAuthentication=no",
            "-o", "NumberOfPasswordPrompts=1",
            "-o", fmt::format("ConnectTimeout={}", timeout)};
  }
  // The pin is looked up on disk at every call. A spec built before the first connection carries
  // accept-new, and one built after ssh has recorded the key carries "yes", so build a spec just
  // before its run rather than keep it.
  std::vector<std::string> hostKey = HostKeyOpts(KnownHostsPath);
  opts.insert(opts.end(), hostKey.begin(), hostKey.end());
  opts.insert(opts.end(), {"-o", fmt::format("ServerAliveInterval={}", kAliveInterval), "-o",
                           fmt::format("ServerAliveCountMax={}", kAliveCount), "-o", "HashKnownHosts=no"});
  return opts;
}

platform::ProcessSpec Endpoint::SSH(std::string_view remoteCommand) const {
  platform::ProcessSpec spec;
  spec.program = "ssh";
  spec.args = Options();
  spec.args.insert(spec.args.end(), {"-p", std::to_string(Port), fmt::format("{}@{}", User, Host)});
  // Everything after the destination is the remote command, so options must come before it. As one
  // argument the line reaches the remote shell unchanged, and quoting inside it is up to the
  // caller.
  spec.args.emplace_back(remoteCommand);
  if (!Askpass.empty()) UsePasswordLogin(spec, platform::PathToUtf8(Askpass));
  return spec;
}

Result<platform::ProcessSpec> Endpoint::SCP(const std::vector<std::string>& localFiles,
                                            std::string_view remotePath) const {
  if (!IsPlainRemotePath(remotePath)) {
    return Fail(bad(fmt::format("путь на сервере {} scp передал бы по-разному в разных версиях OpenSSH",
                                strings::Quote(remotePath))));
  }
  platform::ProcessSpec spec;
  spec.program = "scp";
  spec.args = Options();
  // scp takes the port as "-P"; its lower-case "-p" means preserving file times and modes, unlike
  // ssh's.
  spec.args.insert(spec.args.end(), {"-P", std::to_string(Port)});
  spec.args.insert(spec.args.end(), localFiles.begin(), localFiles.end());
  spec.args.push_back(fmt::format("{}@{}:{}", User, bracketed(Host), remotePath));
  if (!Askpass.empty()) UsePasswordLogin(spec, platform::PathToUtf8(Askpass));
  return spec;
}

// Options() is left out: ssh-keyscan logs in as nobody and checks no key, so it needs neither
// user, key nor pin.
platform::ProcessSpec Endpoint::Keyscan() const {
  platform::ProcessSpec spec;
  spec.program = "ssh-keyscan";
  spec.args = {"-t", "ed25519", "-p", std::to_string(Port), "-T", "10", Host};
  return spec;
}

namespace {

// ssh records a first key by appending to the pin file, creating it with the
// umask's mode; an empty file made beforehand keeps the pin private (0600 in
// a 0700 folder) and still counts as no pin.
Status preparePin(const fs::path& pin) {
  if (pin.empty() || PinExists(pin)) return Ok();
  if (pin.has_parent_path()) BRELT_TRY_WRAP(platform::MakeDirs(pin.parent_path(), 0700), "каталог пина");
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is left alone.
  // A failure to create the file is ignored, because ssh can still create it when it records the
  // key.
  if (!fs::exists(fs::symlink_status(pin, ec))) (void)platform::WriteNewFile(pin, "", 0600);
  return Ok();
}

}  // namespace

Result<platform::ProcessResult> Endpoint::Call(const Context& ctx, const platform::ProcessSpec& spec,
                                               std::chrono::seconds limit) const {
  // ssh-keyscan never writes the pin, so no folder or empty file is made for it.
  if (spec.program != "ssh-keyscan") BRELT_TRY(preparePin(KnownHostsPath));
  Context bounded = ctx.withTimeout(limit);
  // Taken before the run, because afterwards nothing would be left to measure. It is the shorter
  // of the caller's remaining time and `limit`, rounded up: 4.2 s left is reported as 5, and a
  // context already expired as 1 through the max below.
  auto budget = std::chrono::ceil<std::chrono::seconds>(bounded.remaining().value_or(limit));
  Result<platform::ProcessResult> r = platform::Run(bounded, spec);
  if (r.has_value()) return r;
  const Error& err = r.error();
  if (err.is(platform::ErrProgramNotFound)) {
    return Fail(Error::withCause(
        fmt::format("не найдена программа {}: клиент OpenSSH не установлен — установите его (ssh, scp, ssh-keyscan)",
                    spec.program),
        ErrNoTool));
  }
  // Cancellation is the caller's decision, not the server's fault.
  if (ctx.stopRequested()) return r;
  // The caller has not asked to stop, so either error here means that the time ran out.
  if (err.is(ErrDeadlineExceeded) || err.is(ErrCanceled)) {
    return Fail(Error::withCause(
        fmt::format("сервер {} не ответил за {} с ({}) — проверьте, что он работает, и повторите позже", Name(),
                    std::max<long long>(budget.count(), 1), spec.program),
        ErrStalled));
  }
  return r;
}

Result<platform::ProcessResult> Endpoint::Run(const Context& ctx, const platform::ProcessSpec& spec,
                                              std::chrono::seconds limit) const {
  BRELT_ASSIGN_OR_RETURN(platform::ProcessResult r, Call(ctx, spec, limit));
  if (r.exitCode != 0) return Fail(Explain(spec, r));
  return r;
}

Error Endpoint::Explain(const platform::ProcessSpec& spec, const platform::ProcessResult& result) const {
  // With combined output the tool's words are in `out`, so the markers have to be looked for
  // there.
  const std::string& toolText = spec.combineOutput ? result.out : result.err;
  // A remote command's own status passes through ssh; only 255 is ssh's.
  bool toolFailed = spec.program != "ssh" || result.exitCode == kSSHOwnFailure;
  // A remote command that prints "Connection refused" and exits with 1 must not be reported as a
  // failed ssh connection, so its text is not searched. scp and ssh-keyscan have no such reserved
  // status, and their text is searched after any failure.
  Cause cause = toolFailed ? causeOf(toolText) : Cause::None;
  std::string name = Name();
  switch (cause) {
    case Cause::KeyChanged:
      return withToolLine(fmt::format("ключ сервера {} сменился — подключение остановлено, чтобы не говорить с "
                                      "подменённым сервером; свяжитесь с оператором",
                                      name),
                          ErrHostKeyChanged, toolText);
    case Cause::KeyMismatch:
      return withToolLine(
          fmt::format("ключ сервера {} не совпадает с сохранённым пином — подключение остановлено; свяжитесь с оператором",
                      name),
          ErrHostKeyMismatch, toolText);
    case Cause::UnknownHost:
      return withToolLine(
          fmt::format("адрес сервера {} не найден — проверьте адрес и подключение к интернету", Host), ErrUnknownHost,
          toolText);
    case Cause::LoginRefused:
      return withToolLine(
          Askpass.empty()
              ? fmt::format("сервер {} не принял вход пользователя {} по ключу — проверьте пользователя и ключ", name,
                            User)
              : fmt::format("сервер {} не принял пароль пользователя {} — проверьте пароль", name, User),
          ErrLoginRefused, toolText);
    case Cause::Stalled:
      return withToolLine(
          fmt::format("сервер {} не отвечает — проверьте, что он работает, и повторите позже", name), ErrStalled,
          toolText);
    case Cause::Refused:
      return withToolLine(fmt::format("сервер {} не принимает подключения на порт {} — проверьте адрес и порт ssh",
                                      Host, Port),
                          ErrUnreachable, toolText);
    case Cause::NoRoute:
      return withToolLine(
          fmt::format("сервер {} недоступен по сети — проверьте подключение к интернету", name), ErrUnreachable,
          toolText);
    case Cause::Other:
      return withToolLine(
          fmt::format("подключение к серверу {} по ssh не удалось — проверьте, что сервер работает, и повторите позже",
                      name),
          ErrConnectionFailed, toolText);
    case Cause::None:
      break;
  }
  // Status 255 without a known marker is still reported as a connection failure, with the tool's
  // last line as the only detail.
  if (spec.program == "ssh" && result.exitCode == kSSHOwnFailure) {
    return withToolLine(
        fmt::format("подключение к серверу {} по ssh не удалось — проверьте, что сервер работает, и повторите позже",
                    name),
        ErrConnectionFailed, toolText);
  }
  // Reached by a remote command's own failure, and also by scp or ssh-keyscan when no marker
  // matched, for example when a local file is missing.
  return remoteFailure(result, spec.combineOutput);
}

// `limit` applies to the scp run alone; the ssh steps around it each get kRunLimit, so the whole
// call may take longer than `limit`.
Status Endpoint::Upload(const Context& ctx, const std::vector<fs::path>& localFiles, std::string_view remoteDir,
                        std::chrono::seconds limit) const {
  if (localFiles.empty()) return Ok();
  std::vector<std::string> files;
  for (const fs::path& p : localFiles) files.push_back(platform::PathToUtf8(p));
  std::string dir(remoteDir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  if (IsPlainRemotePath(dir)) {
    // The trailing slash marks the destination as a folder, so a single file cannot end up written
    // under the folder's own name.
    BRELT_ASSIGN_OR_RETURN(platform::ProcessSpec scp, SCP(files, dir + "/"));
    BRELT_TRY(Run(ctx, scp, limit));
    return Ok();
  }

  // The folder's name is not plain: the files travel through a plain private
  // folder that mktemp makes, and a quoted mv puts them in place.
  BRELT_ASSIGN_OR_RETURN(platform::ProcessResult made,
                         Run(ctx, SSH("mktemp -d \"${TMPDIR:-/tmp}/.brelt-up-XXXXXXXXXX\"")));
  // A login script on the server may print something before the command runs; the path from mktemp
  // is the last line.
  std::string stage(lastLine(made.out));
  // The name comes from the server and goes into both an scp destination and "rm -rf", so it must
  // be plain and absolute. Empty output fails here as well.
  if (!IsPlainRemotePath(stage) || !stage.starts_with('/')) {
    return Failf("сервер {} вернул негодный временный каталог {}", Name(), strings::Quote(stage));
  }
  std::string cleanup = "rm -rf -- " + ShellQuote(stage);
  auto copy = [&]() -> Status {
    BRELT_ASSIGN_OR_RETURN(platform::ProcessSpec scp, SCP(files, stage + "/"));
    BRELT_TRY(Run(ctx, scp, limit));
    return Ok();
  };
  if (Status sent = copy(); !sent.has_value()) {
    (void)Run(ctx, SSH(cleanup));  // the copy's failure is the one to report
    return sent;
  }
  // For files a and b the remote line is "mv a && mv b && true; rc=$?; rm ...; exit $rc". The
  // "true" closes the last "&&", and rc keeps the status of the moves, which rm would otherwise
  // replace. The first failed move skips the others; files already moved stay in place, and the
  // rest go with the temporary folder.
  std::string moves;
  for (const fs::path& p : localFiles) {
    std::string base = platform::PathToUtf8(p.filename());
    moves += fmt::format("mv -f -- {} {} && ", ShellQuote(stage + "/" + base), ShellQuote(dir + "/" + base));
  }
  BRELT_TRY(Run(ctx, SSH(moves + "true; rc=$?; " + cleanup + "; exit $rc")));
  return Ok();
}

}  // namespace brelt::sshtools
