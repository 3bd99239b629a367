/*
 * Moves a client to a new server with the same keys and domain, then points this desktop at it.
 * Replace checks the arguments, hands them to run and journals how run ended. run takes client.env
 * from the pack, changes its address, installs on the new server through a Runner and compares the
 * file that server holds with the original. Only when the two agree are vpn.conf, the lock, the
 * pinned host key and the tunnel switched, in that order, so a failure up to the comparison leaves
 * vpn.conf untouched.
 */
#include "serverswap/swapper.h"

#include <charconv>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "archive/tar.h"
#include "base/strings.h"
#include "knownhosts/knownhosts.h"
#include "logs/redactor.h"
#include "parse/address.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "serverswap/ssh.h"
#include "sshtools/sshtools.h"

namespace brelt::serverswap {
namespace {

// Never compared: they are what the move changes.
constexpr std::string_view kAddressNames[] = {"SERVER_IP", "SERVER_SSH_PORT"};
// What the phones depend on, in the order a refusal names them.
constexpr std::string_view kIdentityNames[] = {
    "DOMAIN",   "UUID",        "REALITY_PRIVATE_KEY", "REALITY_PUBLIC_KEY", "REALITY_SHORT_ID", "REALITY_DEST",
    "XHTTP_PATH", "SUB_URL",   "FP",                  "RUSTDESK_KEY",       "DEVICE_UUIDS",     "DEVICE_SUB_PATHS"};

// Returns an owned copy, so it can be given a temporary such as arg("slug"), whose view would
// dangle after the statement.
std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

bool isLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The slug becomes one folder name in remote paths and a word on the drumla command line. Allowing
// neither "/" nor "." keeps it a single path component, and refusing a leading "-" keeps it from
// reading as an option: "a-1" passes, "-a" does not.
bool validSlug(std::string_view s) {
  if (s.empty() || !isLower(s[0])) return false;
  for (char c : s) {
    if (!isLower(c) && c != '-') return false;
  }
  return true;
}

// "slug" or empty on a bad port.
std::optional<int> parsePort(std::string_view s) {
  // A missing port means 22, the usual ssh port.
  if (s.empty()) return 22;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Five digits reach at most 99999, which fits an int, so the result of from_chars needs no
  // check. Leading zeros count towards the length: "00022" gives 22, "000022" is refused.
  if (s.size() > 5) return std::nullopt;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

// Go's path.Clean for slash paths.
std::string cleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : strings::Split(p, '/')) {
    if (part.empty() || part == ".") continue;
    // A ".." removes the last kept name. With none to remove, it is dropped under "/" and kept in
    // a relative path: "/../a" becomes "/a", while "a/../../b" becomes "../b".
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string res = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) res += '/';
    res += out[i];
  }
  // A relative path that cancels out, such as "a/..", leaves nothing and is written as ".".
  return res.empty() ? "." : res;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The length is compared first; otherwise the subtraction would wrap for a short s and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A line's name when it is a NAME=value line (not blank, not a comment, "="
// after at least one character); nullopt otherwise.
std::optional<std::string_view> lineName(std::string_view line) {
  std::string_view t = strings::TrimSpace(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq < 1) return std::nullopt;
  // The result is a view into line and must not outlive it. Blanks around the name are dropped, so
  // "SERVER_IP = x" gives "SERVER_IP".
  return strings::TrimSpace(line.substr(0, eq));
}

bool isAddressName(std::string_view name) {
  for (std::string_view n : kAddressNames) {
    if (n == name) return true;
  }
  return false;
}

// Narrows the OS seam to the two steps the move needs. It shares ownership, so the seam lives at
// least as long as the Swapper that holds this object.
class seamReopener final : public Reopener {
 public:
  explicit seamReopener(std::shared_ptr<oslayer::OS> os) : os_(std::move(os)) {}
  Status ApplyLock(const Context& ctx) override { return os_->ApplyLock(ctx); }
  Status Reconnect(const Context& ctx) override { return os_->Reconnect(ctx); }

 private:
  std::shared_ptr<oslayer::OS> os_;
};

// Closes the runner however the move ends. The move's own result is what
// the caller needs; the runner's destructor tries once more.
struct closeOnExit {
  Runner& r;
  ~closeOnExit() { (void)r.Close(); }
};

}  // namespace

// A null seam stays null instead of being wrapped, so that Swapper::New can refuse it with its own
// message.
std::shared_ptr<Reopener> SeamReopener(std::shared_ptr<oslayer::OS> seam) {
  if (!seam) return nullptr;
  return std::make_shared<seamReopener>(std::move(seam));
}

// ---------------------------------------------------------------- pure parts

std::optional<std::string> canonicalServerIP(std::string_view text) {
  // vpn.conf takes SERVER_IP only as an address; a host name written there
  // would leave the desktop with a configuration its own reader refuses.
  return parse::CanonicalAddress(text, parse::Zone::Refuse);
}

// Trims each argument except root_password, where a blank may be part of the password. Problems
// are gathered rather than returned one by one, so a single reply names them all, and one is
// enough to withhold the Request.
Result<Request> parseRequest(const command::Args& args) {
  auto arg = [&](const char* name) -> std::string {
    auto it = args.find(name);
    return it == args.end() ? std::string() : it->second;
  };
  Request req;
  req.slug = trimmed(arg("slug"));
  std::optional<std::string> newIP = canonicalServerIP(trimmed(arg("new_ip")));
  // The canonical spelling is what goes on to client.env, vpn.conf, the dialer and the journal.
  // The empty fallback never leaves this function, because a missing address is reported as a
  // problem below.
  req.newIP = newIP.value_or(std::string());
  req.password = arg("root_password");
  req.packPath = trimmed(arg("pack_path"));
  std::string port = trimmed(arg("new_ssh_port"));

  std::vector<std::string> problems;
  if (!validSlug(req.slug)) problems.emplace_back("slug: пуст или недопустимые знаки (ожидалось [a-z0-9-])");
  if (!newIP) problems.emplace_back("new_ip: пуст или не IP-адрес");
  if (req.password.empty()) problems.emplace_back("root_password: пуст");
  if (req.packPath.empty()) problems.emplace_back("pack_path: пуст");
  if (auto p = parsePort(port); p.has_value()) {
    req.sshPort = *p;
  } else {
    problems.emplace_back("new_ssh_port: не порт 1..65535");
  }
  if (!problems.empty()) return Failf("замена сервера: негодные аргументы: {}", strings::Join(problems, "; "));
  return req;
}

Result<std::string> readPackClientEnv(const std::filesystem::path& pack, std::string_view slug) {
  auto reader = archive::TarGzReader::Open(pack);
  if (!reader.has_value()) {
    if (reader.error().is(archive::ErrNotGzip)) return FailWrap("пакет сервера: не gzip", reader.error());
    return FailWrap("пакет сервера", reader.error());
  }
  std::string want = fmt::format("clients/{}/vpn/client.env", slug);
  // The file may lie at the archive's root or under a leading folder. For the slug "acme",
  // "drumla-acme/clients/acme/vpn/client.env" matches; the slash in front of the suffix keeps
  // "old-clients/acme/vpn/client.env" from matching.
  std::string suffix = "/" + want;
  // The whole archive is read, not only up to the client's file: the
  // reader checks every entry's name, and the new server unpacks every
  // entry, so a name that climbs out or is absolute anywhere refuses the pack.
  std::optional<std::string> found;
  for (;;) {
    auto next = reader->Next();
    if (!next.has_value()) return FailWrap("пакет сервера: чтение tar", next.error());
    if (!next->has_value()) break;
    // The first match wins; a second client.env for the same slug under another folder is passed
    // over.
    if (found) continue;
    std::string name = cleanSlashPath((*next)->Name);
    if (name != want && !endsWith(name, suffix)) continue;
    // One byte above the limit is requested so that a file of exactly kMaxClientEnv bytes passes
    // and a longer one shows itself without being read whole.
    auto body = reader->Read(kMaxClientEnv + 1);
    if (!body.has_value()) return FailWrap("пакет сервера: чтение client.env", body.error());
    if (body->size() > kMaxClientEnv) {
      return Failf("пакет сервера: client.env неправдоподобно велик (> {} байт)", kMaxClientEnv);
    }
    found = std::move(*body);
  }
  if (!found) return Failf("пакет сервера: в архиве нет {} (это пакет клиента {}?)", want, strings::Quote(slug));
  return std::move(*found);
}

// Turns the text into a map and fails on the first line that is neither blank, a comment nor a
// pair, and on a text without pairs. Lines are counted from 1 with blanks and comments included.
// The errors name a line number or a key but no value, since the file holds private keys.
Result<EnvMap> parseEnv(std::string_view text) {
  EnvMap env;
  int number = 0;
  for (std::string_view line : strings::Split(text, '\n')) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = strings::TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || eq < 1) return Failf("строка {}: не вида ИМЯ=значение", number);
    std::string name = trimmed(t.substr(0, eq));
    std::string_view value = strings::TrimSpace(t.substr(eq + 1));
    // Only one matching pair of quotes comes off: "a b" in double quotes becomes a b. The length
    // test keeps a value that is a single quote character from being taken for both ends of a
    // pair.
    if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Refusing a repeated key leaves no question of which value the identity comparison should
    // use.
    if (env.contains(name)) return Failf("ключ {} задан дважды", name);
    env.emplace(std::move(name), std::string(value));
  }
  if (env.empty()) return Fail("пустой client.env (ни одной пары ИМЯ=значение)");
  return env;
}

Result<std::string> rewriteAddress(std::string_view text, std::string_view address, int sshPort) {
  if (!canonicalServerIP(address)) return Failf("rewriteAddress: негодный new_ip {}", strings::Quote(address));
  std::string out;
  out.reserve(text.size() + 32);
  bool sawAddress = false;
  bool first = true;
  for (std::string_view line : strings::Split(text, '\n')) {
    // The separator goes before each line but the first, so no extra newline is added at the end.
    if (!first) out += '\n';
    first = false;
    // A CRLF file keeps its CR on the rewritten line.
    std::string_view cr = !line.empty() && line.back() == '\r' ? "\r" : "";
    auto name = lineName(line.substr(0, line.size() - cr.size()));
    if (name == "SERVER_IP") {
      out += fmt::format("SERVER_IP={}{}", address, cr);
      sawAddress = true;
    } else if (name == "SERVER_SSH_PORT") {
      out += fmt::format("SERVER_SSH_PORT={}{}", sshPort, cr);
    } else {
      out += line;
    }
  }
  if (!sawAddress) return Fail("rewriteAddress: в client.env нет строки SERVER_IP");
  return out;
}

// Compares the names found on either side, so a key that was added or lost counts as well as a
// changed one. A missing key equals an empty value: FP= on one side and no FP on the other is no
// difference.
Status assertIdentityPreserved(const EnvMap& before, const EnvMap& after) {
  std::set<std::string> names;
  for (const auto& [k, v] : before) names.insert(k);
  for (const auto& [k, v] : after) names.insert(k);
  auto valueOf = [](const EnvMap& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string_view() : std::string_view(it->second);
  };
  // std::less<> lets contains take the string_view entries of kIdentityNames without building
  // strings.
  std::set<std::string, std::less<>> differ;
  std::vector<std::string> differOrdered;
  for (const std::string& name : names) {
    if (isAddressName(name)) continue;
    if (valueOf(before, name) != valueOf(after, name)) {
      differ.insert(name);
      differOrdered.push_back(name);
    }
  }
  if (differ.empty()) return Ok();
  // An identity field takes precedence and is reported alone, the first in the order of
  // kIdentityNames. If DOMAIN and some unlisted key both differ, only DOMAIN is named; the full
  // list below appears when no identity field changed.
  for (std::string_view id : kIdentityNames) {
    if (differ.contains(id)) {
      return Failf(
          "замена сервера ОТВЕРГНУТА: поле {} изменилось — это переиздание ключей/домена, а не перенос (подписка "
          "телефона была бы перевыпущена)",
          id);
    }
  }
  return Failf("замена сервера ОТВЕРГНУТА: client.env на новом сервере отличается от исходного полями: {}",
               strings::Join(differOrdered, ", "));
}

std::string scrubSecret(std::string_view text, std::string_view secret) {
  // A secret under four characters is not searched for. An empty one would match at every position
  // without moving pos forward, and the loop would not end.
  if (secret.size() < 4) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(secret, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(logs::kRedacted);
    // The search resumes after the whole match, so matches do not overlap: with the secret "abab",
    // the text "ababab" becomes the mark followed by "ab".
    pos = at + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

// ---------------------------------------------------------------- local files

Result<std::filesystem::path> writeTemp(std::string_view bytes) {
  // On success the caller owns the file and has to remove it; on failure it is already gone or was
  // not created. The random part keeps the names of separate calls apart.
  auto name = randomName();
  if (!name.has_value()) return FailWrap("временный файл", name.error());
  std::filesystem::path p = platform::TempDir() / platform::Utf8ToPath("vpn-brelt-swap-" + *name + ".tmp");
  auto file = platform::OutFile::Create(p, 0600);
  if (!file.has_value()) return FailWrap("временный файл", file.error());
  // Clean-up after a failure: that failure is the one to report.
  auto dropped = [&](std::string_view prefix, const Error& e) -> Result<std::filesystem::path> {
    (void)file->Close();
    (void)platform::RemoveFile(p);
    return FailWrap(prefix, e);
  };
  // The mode is set before the first byte is written, because the content may be a client.env with
  // private keys.
  if (auto st = platform::Chmod(p, 0600); !st.has_value()) return dropped("права временного файла", st.error());
  if (auto st = file->Write(bytes); !st.has_value()) return dropped("запись временного файла", st.error());
  // Close is checked like Write, since a write error may surface only when the file is closed.
  if (auto st = file->Close(); !st.has_value()) return dropped("запись временного файла", st.error());
  return p;
}

// Upload takes a path, so the bytes pass through a temporary file, which is removed whether or not
// the upload succeeded.
Status uploadBytes(const Context& ctx, Runner& runner, std::string_view bytes, std::string_view remote) {
  BRELT_ASSIGN_OR_RETURN(std::filesystem::path tmp, writeTemp(bytes));
  Status st = runner.Upload(ctx, tmp, remote);
  (void)platform::RemoveFile(tmp);  // the upload's result is the one to report
  return st;
}

Status fileConfWriter::SetServer(const Context& ctx, std::string_view address, int sshPort) {
  if (path.empty()) {
    return Fail("vpn.conf: путь не задан — брельт не знает, где на этом компьютере лежит vpn.conf (задайте "
                "DOZURUVI_CLIENT_CONF)");
  }
  std::string shown = platform::PathToUtf8(path);
  auto text = platform::ReadFile(path);
  if (!text.has_value()) return FailWrap(fmt::format("vpn.conf: чтение {}", shown), text.error());
  // The new text is complete in memory before the file is opened for writing, so a vpn.conf that
  // cannot be read or has no SERVER_IP line is left as it was.
  auto next = rewriteAddress(*text, address, sshPort);
  if (!next.has_value()) return FailWrap("vpn.conf", next.error());
  // Rewritten in place: the file may be a link or carry its own permissions
  // set up by the installer; only the mode is made private.
  auto file = platform::OutFile::Create(path, 0600);
  // The first failure of opening, writing, closing or setting the mode is kept in st, and the
  // steps after it are skipped.
  Status st = file.has_value() ? file->Write(*next) : Status(std::unexpected(file.error()));
  if (st.has_value() && file.has_value()) st = file->Close();
  if (st.has_value()) st = platform::Chmod(path, 0600);
  if (!st.has_value()) return FailWrap(fmt::format("vpn.conf: запись {}", shown), st.error());
  return Ok();
}

// ---------------------------------------------------------------- the swapper

Result<std::shared_ptr<Swapper>> Swapper::New(logs::Recorder rec, std::shared_ptr<Reopener> os,
                                              std::shared_ptr<ConfWriter> conf, std::shared_ptr<Dialer> dialer,
                                              std::string stageDir, std::filesystem::path pinPath) {
  if (!os) return Fail("serverswap: OS (переоткрытие замка) обязателен");
  if (!conf) return Fail("serverswap: ConfWriter обязателен");
  if (!dialer) return Fail("serverswap: Dialer обязателен");
  // The default is filled in before the check below, because front() must not be called on an
  // empty string.
  if (stageDir.empty()) stageDir = kDefaultStageDir;
  // run quotes this path in shell commands but passes it to Upload unquoted as part of the remote
  // name, so blanks, quotes and these shell characters are kept out of it altogether.
  if (stageDir.front() != '/' || stageDir.find_first_of(" \t'\"$;&|") != std::string::npos) {
    return Failf("serverswap: StageDir должен быть простым абсолютным путём, получено {}", strings::Quote(stageDir));
  }
  std::shared_ptr<Swapper> s(new Swapper());
  s->rec_ = std::move(rec);
  s->os_ = std::move(os);
  s->conf_ = std::move(conf);
  s->dialer_ = std::move(dialer);
  s->stageDir_ = std::move(stageDir);
  s->pinPath_ = std::move(pinPath);
  return s;
}

// The journal is the swapper's only outlet: an event it cannot take has
// nowhere else to go, and the move's result reaches the caller regardless.
void Swapper::record(const logs::Event& ev) const { (void)rec_.Record(ev); }

Result<std::string> Swapper::Replace(const Context& ctx, const command::Args& args) {
  std::string password;
  if (auto it = args.find("root_password"); it != args.end()) password = it->second;
  // The secret is registered before the first event is recorded, so the recorder knows it from the
  // start. It is taken from args untrimmed, exactly as parseRequest takes it, so scrubSecret below
  // looks for the same text that went to the tools.
  rec_.RegisterSecret(password);

  // Bad arguments return from here without a journal entry; the start event is written only for a
  // well-formed request.
  BRELT_ASSIGN_OR_RETURN(Request req, parseRequest(args));
  record(logs::New("command", "замена сервера: начало")
             .With("slug", req.slug)
             .With("new_ip", req.newIP)
             .With("ssh_port", std::to_string(req.sshPort)));
  auto moved = run(ctx, req);
  if (!moved.has_value()) {
    // A tool may echo what it was given; the operator's reply must not carry
    // the password either.
    Error err = Error::withCause(scrubSecret(moved.error().message(), password), moved.error());
    // The journal gets the scrubbed message, the same one the caller receives.
    record(logs::New("error", "замена сервера: не удалась").With("slug", req.slug).With("reason", err.message()));
    return Fail(std::move(err));
  }
  logs::Event done = logs::New("command", "замена сервера: завершена")
                         .With("slug", req.slug)
                         .With("new_ip", req.newIP)
                         .With("domain", moved->domain);
  std::string result = fmt::format(
      "сервер клиента {} перенесён на {} (домен {}, ключи те же); замок переоткрыт на новый адрес", req.slug,
      req.newIP, moved->domain);
  if (moved->manualReconnect) {
    done = std::move(done).With("happ", std::string(kManualReconnect));
    result += fmt::format("; {}", kManualReconnect);
  }
  record(done);
  return result;
}

Result<Moved> Swapper::run(const Context& ctx, const Request& req) {
  using sshtools::ShellQuote;
  const std::string& S = stageDir_;
  // For the stage folder /srv/s and the slug acme, R is /srv/s/drumla-acme and E is
  // /srv/s/drumla-acme/clients/acme/vpn/client.env. The pack therefore has to unpack into a folder
  // named drumla-acme, although readPackClientEnv accepts other leading folders.
  const std::string R = S + "/drumla-" + req.slug;
  const std::string E = R + "/clients/" + req.slug + "/vpn/client.env";
  const std::string H = R + "/development/drumla";
  const std::filesystem::path pack = platform::Utf8ToPath(req.packPath);

  // The pack is read, parsed and rewritten before anything is dialled, so a wrong or damaged pack
  // fails without touching the new server.
  BRELT_ASSIGN_OR_RETURN(std::string packEnv, readPackClientEnv(pack, req.slug));
  BRELT_ASSIGN_OR_RETURN_WRAP(EnvMap before, parseEnv(packEnv), "исходный client.env из пакета");
  std::string domain = before.contains("DOMAIN") ? before.at("DOMAIN") : std::string();
  BRELT_ASSIGN_OR_RETURN(std::string rewritten, rewriteAddress(packEnv, req.newIP, req.sshPort));

  BRELT_ASSIGN_OR_RETURN_WRAP(std::unique_ptr<Runner> runner, dialer_->Dial(ctx, req.newIP, req.sshPort, req.password),
                              "подключение к новому серверу");
  // Declared after runner and so destroyed before it, which keeps the reference valid while Close
  // runs.
  closeOnExit closer{*runner};

  BRELT_TRY(runner->Run(ctx, "mkdir -p " + ShellQuote(S)));
  BRELT_TRY_WRAP(runner->Upload(ctx, pack, S + "/pack.tar.gz"), "доставка пакета на новый сервер (scp)");
  BRELT_TRY_WRAP(runner->Run(ctx, "tar -xzf " + ShellQuote(S + "/pack.tar.gz") + " -C " + ShellQuote(S)),
                 "распаковка пакета на новом сервере");
  // This has to follow the unpacking, which would otherwise put the old address back, and precede
  // the install, which should find the new one.
  BRELT_TRY_WRAP(uploadBytes(ctx, *runner, rewritten, E), "доставка client.env с новым адресом");
  BRELT_TRY_WRAP(runner->Run(ctx, "chmod 600 " + ShellQuote(E)), "права client.env на новом сервере");
  BRELT_TRY_WRAP(runner->Run(ctx, "cd " + ShellQuote(H) + " && ./drumla server install " + ShellQuote(req.slug)),
                 "drumla server install на новом сервере");
  BRELT_TRY_WRAP(runner->Run(ctx, "cd " + ShellQuote(H) + " && ./drumla server probe " + ShellQuote(req.slug)),
                 "drumla server probe на новом сервере");
  // The file is read back after install and probe, so the comparison also catches a key that the
  // install changed on the server. rewriteAddress touched only the address names, and these are
  // left out of the comparison.
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string remoteEnv, runner->Run(ctx, "cat " + ShellQuote(E)),
                              "чтение client.env с нового сервера");
  BRELT_ASSIGN_OR_RETURN_WRAP(EnvMap after, parseEnv(remoteEnv), "client.env с нового сервера");
  BRELT_TRY(assertIdentityPreserved(before, after));

  // The first step that changes this computer. It comes before ApplyLock, which is passed no
  // address of its own. If ApplyLock then fails, vpn.conf already names the new server.
  BRELT_TRY_WRAP(conf_->SetServer(ctx, req.newIP, req.sshPort), "переоткрытие нового адреса (vpn.conf)");
  BRELT_TRY_WRAP(os_->ApplyLock(ctx), "переоткрытие замка на новый адрес");
  // From here the desktop is switched, so the new server is pinned whatever
  // the tunnel does next: a failed restart of Happ must not leave the server
  // the desktop now points at unknown. A seam that cannot restart the tunnel
  // leaves that step to the user; the move itself is done.
  repin(*runner, req.newIP, req.sshPort);
  Status reconnected = os_->Reconnect(ctx);
  if (!reconnected.has_value() && !reconnected.error().is(oslayer::ErrNotImplemented)) {
    return FailWrap("переподключение Happ к новому серверу", reconnected.error());
  }
  // Any other reconnect error has returned above, so a missing value here can only mean
  // ErrNotImplemented. Replace then adds the manual step to its reply.
  return Moved{.domain = std::move(domain), .manualReconnect = !reconnected.has_value()};
}

// Returns nothing on purpose: a pin that cannot be taken or written is journalled and does not
// fail the move. It must run while the runner is open, because sshRunner reads the key from its
// temporary folder.
void Swapper::repin(Runner& runner, std::string_view host, int port) {
  if (pinPath_.empty()) return;
  // Giving out the host key is a separate interface, so a Runner without it is accepted and only
  // the pin is skipped.
  auto* provider = dynamic_cast<HostKeyProvider*>(&runner);
  if (provider == nullptr) {
    record(logs::New("heal", "замена сервера: host-ключ нового сервера не снят для пина")
               .With("reason", "сеанс не отдаёт host-ключ"));
    return;
  }
  auto key = provider->HostKey();
  if (!key.has_value()) {
    record(logs::New("heal", "замена сервера: host-ключ нового сервера не снят для пина")
               .With("reason", key.error().message()));
    return;
  }
  // The pin may hold other hosts too (the logs server, when it is another
  // machine): only the new server's own lines change.
  if (auto st = knownhosts::ReplaceHostKeys(pinPath_, *key, host, port); !st.has_value()) {
    record(logs::New("heal", "замена сервера: пин host-ключа не записан").With("reason", st.error().message()));
    return;
  }
  record(logs::New("heal", "замена сервера: host-ключ нового сервера зафиксирован (дальше строгая проверка)"));
}

Result<std::shared_ptr<Swapper>> buildSwapper(logs::Recorder rec, std::shared_ptr<oslayer::OS> seam,
                                              std::string clientConf) {
  std::filesystem::path pin;
  // Without a configuration folder pin stays empty, and repin then does nothing.
  if (auto dir = platform::BreltConfigDir(); dir.has_value()) pin = *dir / "known_hosts";
  // The empty string selects the default stage folder. An empty clientConf is accepted here and
  // refused only when SetServer runs, after the install.
  return Swapper::New(std::move(rec), SeamReopener(std::move(seam)),
                      std::make_shared<fileConfWriter>(platform::Utf8ToPath(clientConf)),
                      std::make_shared<sshDialer>(), std::string(), std::move(pin));
}

}  // namespace brelt::serverswap
