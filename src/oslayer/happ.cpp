// Happ through the Windows seam: whether it runs and carries the tunnel,
// bringing it back, and what it is told through its own links.
#include <fmt/format.h>

#include <system_error>

#include "base/strings.h"
#include "oslayer/net.h"
#include "oslayer/tools.h"
#include "oslayer/windows_os.h"
#include "parse/client_conf.h"
#include "parse/external_ip.h"
#include "parse/subscription.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace brelt::oslayer {
namespace {

using internal::ExitRun;
using internal::runExit;
using internal::trimmed;

constexpr std::string_view kHappImage = "Happ.exe";
constexpr std::string_view kRoutingOff = "happ://routing/off";
constexpr std::string_view kAddSubscription = "happ://add/";

// Where Happ is registered, one line per place found: the happ link scheme's
// open command as this account sees it ("scheme"), the same in the classes
// of every loaded user profile ("user": the watchdog runs as the system
// account, and a per-user install registers there), and the App Paths entry
// ("app").
constexpr std::string_view kHappPathScript =
    "$k = 'Software\\Classes\\happ\\shell\\open\\command'; "
    "$c = (Get-ItemProperty -LiteralPath 'Registry::HKEY_CLASSES_ROOT\\happ\\shell\\open\\command' "
    "-ErrorAction SilentlyContinue).'(default)'; if ($c) { 'scheme ' + $c }; "
    "Get-ChildItem -LiteralPath 'Registry::HKEY_USERS' -ErrorAction SilentlyContinue | ForEach-Object { "
    "$u = (Get-ItemProperty -LiteralPath ('Registry::' + $_.Name + '\\' + $k) -ErrorAction SilentlyContinue).'(default)'; "
    "if ($u) { 'user ' + $u } }; "
    "$a = (Get-ItemProperty -LiteralPath "
    "'Registry::HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Happ.exe' "
    "-ErrorAction SilentlyContinue).'(default)'; if ($a) { 'app ' + $a }";

std::string_view unquoted(std::string_view field) {
  field = strings::TrimUnicodeSpace(field);
  if (field.size() >= 2 && field.front() == '"' && field.back() == '"') return field.substr(1, field.size() - 2);
  return field;
}

// The process id of a running Happ from tasklist's CSV listing
// ("Happ.exe","4242",…; the memory field may hold a comma, the first two
// never do); empty when none runs.
std::string pidInListing(std::string_view listing) {
  for (std::string_view line : strings::Split(listing, '\n')) {
    std::vector<std::string_view> fields = strings::Split(line, ',');
    if (fields.size() >= 2 && strings::EqualFoldAscii(unquoted(fields[0]), kHappImage)) {
      return std::string(unquoted(fields[1]));
    }
  }
  return {};
}

Result<std::string> happInstance(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN_WRAP(
      ExitRun run, runExit(ctx, "tasklist", {"/FI", "IMAGENAME eq Happ.exe", "/NH", "/FO", "CSV"}), "tasklist");
  return pidInListing(run.output);
}

// The program of an open command: the first quoted part, or the text up to
// and with ".exe".
std::string programOf(std::string_view command) {
  command = strings::TrimUnicodeSpace(command);
  if (command.starts_with('"')) {
    size_t close = command.find('"', 1);
    return close == std::string_view::npos ? std::string() : std::string(command.substr(1, close - 1));
  }
  std::string lower = strings::ToLowerAscii(command);
  size_t exe = lower.find(".exe");
  return exe == std::string::npos ? std::string() : std::string(command.substr(0, exe + 4));
}

// The first registration that names a program: the scheme as seen by this
// account, then the users' own, then App Paths.
std::string registeredHapp(std::string_view places) {
  for (std::string_view kind : {"scheme ", "user ", "app "}) {
    for (std::string_view line : strings::Split(places, '\n')) {
      line = strings::TrimUnicodeSpace(line);
      if (!line.starts_with(kind)) continue;
      std::string_view value = line.substr(kind.size());
      std::string program = kind == "app " ? std::string(unquoted(value)) : programOf(value);
      if (!program.empty()) return program;
    }
  }
  return {};
}

Status stopHapp(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun run, runExit(ctx, "taskkill", {"/F", "/T", "/IM", std::string(kHappImage)}),
                              "taskkill");
  if (run.exitCode == 0) return Ok();
  // taskkill fails also for a Happ that ended on its own meanwhile.
  BRELT_ASSIGN_OR_RETURN(std::string still, happInstance(ctx));
  if (still.empty()) return Ok();
  return Failf("Happ не остановлен: taskkill вернул код {}: {}", run.exitCode, trimmed(run.output));
}

}  // namespace

// Happ's window may stay open while its tunnel is down, so a running Happ is
// not taken for a tunnel: Happ keeps a connection to the client's server for
// whatever it carries, and when none is seen (nothing carried just now) the
// external address tells whether traffic leaves through that server. Without
// vpn.conf the server is unknown and a running Happ is all there is to go by.
Result<HappState> WindowsOS::Status(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN(std::string instance, happInstance(ctx));
  HappState st;
  st.Running = !instance.empty();
  st.Instance = std::move(instance);
  if (st.Running) {
    BRELT_ASSIGN_OR_RETURN(st.Connected, tunnelUp(ctx));
  }
  return st;
}

Result<bool> WindowsOS::tunnelUp(const Context& ctx) {
  auto text = ClientConf(ctx);
  if (!text.has_value()) return true;
  auto conf = parse::ParseClientConf(*text);
  if (!conf.has_value()) return true;
  auto connected = internal::establishedTo(conf->ServerIP, conf->EntryPort);
  if (connected.has_value() && *connected) return true;
  if (ctx.done()) return Fail(Error::wrap("состояние туннеля", ctx.err()));
  auto reply = ExternalIP(ctx);
  if (!reply.has_value()) return false;
  auto ip = parse::ParseExternalIP(*reply);
  return ip.has_value() && *ip == conf->ServerIP;
}

// Started again when it runs: what the callers ask for is a fresh tunnel (a
// server move, the "reconnect" command, a Happ that runs without one).
Status WindowsOS::Reconnect(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN(std::string instance, happInstance(ctx));
  if (!instance.empty()) BRELT_TRY(stopHapp(ctx));
  return startHapp(ctx);
}

Status WindowsOS::startHapp(const Context& ctx) {
  std::string path = config_.HappPath;
  if (path.empty()) {
    BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun run, internal::runInline(ctx, "happ-path", kHappPathScript),
                                "путь к Happ из реестра");
    path = registeredHapp(run.output);
  }
  if (path.empty()) {
    return Fail(Error::withCause("Happ не установлен: программа для ссылок happ:// не зарегистрирована",
                                 ErrNotInstalled));
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(platform::Utf8ToPath(path), ec)) {
    return Fail(Error::withCause(fmt::format("Happ не найден: {}", path), ErrNotInstalled));
  }
  platform::ProcessSpec spec;
  spec.program = path;
  spec.userSession = true;
  BRELT_TRY_WRAP(platform::Launch(ctx, spec), "Happ не запущен");
  return Ok();
}

// "split" is the routing profile the subscription's own happ link carries,
// turned on; "full" turns Happ's routing off, so everything takes the tunnel.
Status WindowsOS::SetRouting(const Context& ctx, const std::string& mode) {
  std::string link;
  if (mode == "full") {
    link = kRoutingOff;
  } else if (mode == "split") {
    BRELT_ASSIGN_OR_RETURN_WRAP(std::string text, Subscription(ctx), "маршрутизация");
    BRELT_ASSIGN_OR_RETURN_WRAP(parse::Subscription sub, parse::ParseSubscription(text), "маршрутизация");
    link = std::move(sub.HappLink);
  } else {
    return Failf("маршрутизация: неизвестный режим {}", strings::Quote(mode));
  }
  BRELT_TRY_WRAP(internal::openLink(ctx, link), "маршрутизация");
  return Ok();
}

Status WindowsOS::ImportSubscription(const Context& ctx, const std::string& url) {
  std::string scheme = strings::ToLowerAscii(std::string_view(url).substr(0, url.find("://") + 3));
  if (scheme != "https://" && scheme != "http://") {
    return Fail("подписка: адрес должен начинаться с https:// или http://");
  }
  BRELT_TRY_WRAP(internal::openLink(ctx, std::string(kAddSubscription) + url), "подписка");
  return Ok();
}

}  // namespace brelt::oslayer
