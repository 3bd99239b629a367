/*
 * Runs the onboard command from its arguments to the printed link and stops at the first failure.
 * The profile, the executable and, if a host was given, its scanned key are collected first, then
 * go through Bake, and the result goes to Deliver under a new token. The web root is written only
 * in Deliver, so an earlier failure leaves it untouched. The overload taking a scanner does the
 * work; the other passes it the real one.
 */
#include "onboard/run.h"

#include <chrono>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "base/context.h"
#include "base/flags.h"
#include "base/strings.h"
#include "onboard/onboard.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/private_dir.h"
#include "schema/client.h"

namespace brelt::onboard {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kPinDeadline{15};

struct Options {
  std::string client;
  std::string binary;
  std::string binaryName = "brelt";
  std::string boxRoot;
  std::string webRoot;
  std::string sshHost;
  // Wider than a port, so that a value such as 70000 arrives whole and is refused by takePin's
  // range check.
  int64_t sshPort = 22;
  std::string fileName;
};

Result<Options> parseOptions(std::span<const std::string> args, std::ostream& err) {
  Options o;
  // Within this function fs is the flag set and hides the namespace alias. It writes through
  // pointers into o, so an option not given keeps its default from Options.
  flags::FlagSet fs("onboard");
  fs.String("client", &o.client, "данные клиента (client.json) — запекаются в установщик");
  fs.String("brelt-binary", &o.binary, "универсальный бинарник брельта под целевую ОС (один на всех)");
  fs.String("binary-name", &o.binaryName, "имя бинарника в установщике (brelt | brelt.exe)");
  fs.String("box-root", &o.boxRoot, "DR_ROOT коробки на сервере клиента (для DOZURUVI_DEVICE_ROOT, кнопка «новый ключ»)");
  fs.String("web-root", &o.webRoot, "каталог веб-корня (зеркало сервера клиента), куда класть установщик под токеном");
  fs.String("ssh-host", &o.sshHost, "хост сервера клиента для снятия пина host-ключа (ssh-keyscan)");
  fs.Int("ssh-port", &o.sshPort, "SSH-порт сервера клиента для пина");
  fs.String("file-name", &o.fileName, "имя файла установщика в ссылке (пусто → <бренд>-installer.tar.gz)");
  BRELT_TRY(fs.Parse(args, err));
  // The usage text travels as the error itself; only the parser's own complaints go to err.
  if (o.client.empty() || o.binary.empty() || o.webRoot.empty()) return Fail(std::string(kUsage));
  return o;
}

// Scans the server's key into a pin file and returns its lines. Onboarding
// often runs as root, and the shared temporary folder is anyone's: the pin
// (and its ".tmp") lives in a private folder of its own, gone afterwards
// whatever happened, so no link planted there is ever written through.
Result<std::string> takePin(const Options& o, const knownhosts::ScanFunc& scan) {
  // Checked here and not in parseOptions, so the port matters only when a host is given. It also
  // makes the later cast to int lossless.
  if (o.sshPort < 1 || o.sshPort > 65535) return Failf("onboard: --ssh-port вне 1..65535: {}", o.sshPort);
  BRELT_ASSIGN_OR_RETURN_WRAP(platform::PrivateTempDir dir, platform::PrivateTempDir::Create(kPinPrefix),
                              "onboard: временный каталог пина");
  fs::path pin = dir.file("known_hosts");
  // No context comes in from the caller, so this deadline is what bounds a scan of a silent host.
  Context ctx = Context::Background().withTimeout(kPinDeadline);
  BRELT_TRY_WRAP(knownhosts::ScanAndPin(ctx, pin, o.sshHost, static_cast<int>(o.sshPort), scan),
                 "пин host-ключа сервера");
  // The file is read into the result before dir is destroyed and the folder goes with it.
  return platform::ReadFile(pin);
}

// For the client ID "acme" and no --box-root the root is /root/drumla-acme and the logs folder
// /var/lib/vpn-brelt-logs/acme. A given --box-root replaces the first path whole, with no ID
// appended.
std::map<std::string, std::string> serviceEnv(const schema::Client& c, const std::string& boxRoot) {
  return {
      {"DOZURUVI_DEVICE_ROOT", boxRoot.empty() ? "/root/drumla-" + c.ClientID : boxRoot},
      {"DOZURUVI_DEVICE_SLUG", c.ClientID},
      {"DOZURUVI_DEVICE_SSH_USER", c.LogsServer.SSHUser},
      {"DOZURUVI_LOGS_REMOTE_DIR", "/var/lib/vpn-brelt-logs/" + c.ClientID},
  };
}

}  // namespace

Status RunOnboard(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  return RunOnboard(args, out, err, knownhosts::ScanKeyscan);
}

Status RunOnboard(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                  const knownhosts::ScanFunc& scan) {
  BRELT_ASSIGN_OR_RETURN(Options o, parseOptions(args, err));
  BRELT_ASSIGN_OR_RETURN(schema::Client client, schema::Load(platform::Utf8ToPath(o.client)));
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string binary, platform::ReadFile(platform::Utf8ToPath(o.binary)),
                              "бинарник брельта");

  // Stays empty without --ssh-host, and Bake then packs no known_hosts. A scan that was asked for
  // and failed ends the command instead of baking a bundle without the pin.
  std::string pinLines;
  if (!o.sshHost.empty()) {
    BRELT_ASSIGN_OR_RETURN(pinLines, takePin(o, scan));
  }

  BRELT_ASSIGN_OR_RETURN(std::string bundle,
                         Bake(client, binary, o.binaryName, pinLines, serviceEnv(client, o.boxRoot)));
  // Each run draws a new token, so baking again gives a new link and leaves earlier folders in
  // place.
  BRELT_ASSIGN_OR_RETURN(std::string token, NewToken());
  // A brand "Acme" gives "Acme-installer.tar.gz". The name must still pass Deliver's check: a
  // brand with a slash in it is refused there unless --file-name supplies another.
  std::string fileName = o.fileName.empty() ? client.Brand.Name + "-installer.tar.gz" : o.fileName;
  BRELT_ASSIGN_OR_RETURN(std::string link, Deliver(platform::Utf8ToPath(o.webRoot), token, fileName, bundle));

  // The link already starts with a slash, so it is joined to the domain without one.
  out << fmt::format("установщик запечён ({} байт) и выложен под закрытой ссылкой\n", bundle.size())
      << fmt::format("токен: {}\n", token) << fmt::format("путь ссылки: {}\n", link)
      << fmt::format("полная ссылка (подставить домен/адрес сервера клиента): https://{}{}\n", client.Domain, link);
  // Buffered output may fail only when flushed, so the stream is tested afterwards. The bundle is
  // already delivered by then, but without the printed token nobody would know its link.
  out.flush();
  if (!out) return Fail("onboard: вывод ссылки не удался");
  // Sent to err so that out holds just the results.
  err << "напоминание: развёртывание сервера (drumla init/pack/install) — отдельный живой шаг на свежем сервере по "
         "IP+паролю; коробку не дорабатываем, только вызываем.\n";
  return Ok();
}

}  // namespace brelt::onboard
