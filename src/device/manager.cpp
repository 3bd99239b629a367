/*
 * Adds one device on the client's server and reads its subscription back. Add takes the lock and
 * add does the work: it checks the tools, reads and inspects client.env, draws free values, writes
 * the backup and then the new file, and runs the toolkit's apply, build and deploy in that order.
 * read then confirms that the built subscription carries the new UUID. A failed apply puts the old
 * text back, while later failures leave the new key in place.
 */
#include "device/manager.h"

#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "device/env_doc.h"
#include "device/inspect.h"
#include "parse/subscription.h"
#include "sshtools/sshtools.h"

namespace brelt::device {
namespace {

// The undo of a refused apply runs even when the request that started the
// addition has gone away: client.env must not stay edited but not applied.
constexpr auto kUndoTimeout = std::chrono::minutes(2);

// The slug becomes a folder name in vpnDir and an argument of the toolkit. The rule admits no
// slash or dot, so it stays one path segment, and no leading dash, so it cannot look like an
// option.
bool validSlug(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

// Works on a copy, because add takes the new device's number from the size of the original list
// afterwards. An empty list gives the item alone, without a comma.
std::string appendItem(const std::vector<std::string>& list, const std::string& item) {
  std::vector<std::string> all = list;
  all.push_back(item);
  return strings::Join(all, ",");
}

// The subscription link of device n in phones.txt: the rest of the last line
// that begins "Телефон n: ", trimmed.
std::string phoneLink(std::string_view phones, int n) {
  // The colon right after the number keeps device 1 from matching the line of device 12.
  std::string prefix = fmt::format("Телефон {}: ", n);
  std::string link;
  for (std::string_view line : strings::Split(phones, '\n')) {
    if (line.starts_with(prefix)) link = strings::TrimSpace(line.substr(prefix.size()));
  }
  return link;
}

}  // namespace

void Result::writeMembers(json::Writer& w) const {
  w.member("index", Index).member("profile_name", ProfileName).member("happ_link", HappLink).member("sub_url", SubURL);
}

std::string Manager::vpnDir() const { return cfg_.Root + "/clients/" + cfg_.Slug + "/vpn"; }
std::string Manager::envPath() const { return vpnDir() + "/client.env"; }

brelt::Result<device::Result> Manager::Add(const Context& ctx) {
  // Held until add returns, so two additions through this Manager cannot read the same client.env
  // and overwrite each other's device.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Fail(ErrBusy);
  return add(ctx);
}

ExecOutput Manager::toolkit(const Context& ctx, std::initializer_list<std::string_view> args) {
  // For slug "c1" a build runs as BoxHome/drumla --root Root sub build c1, each word a separate
  // argument.
  std::vector<std::string> argv = {cfg_.BoxHome + "/drumla", "--root", cfg_.Root};
  argv.insert(argv.end(), args.begin(), args.end());
  return cfg_.Remote->Exec(ctx, argv);
}

brelt::Result<device::Result> Manager::add(const Context& ctx) {
  // Looked for before anything is written, so missing tools end the addition with the server
  // unchanged. A check that fails is reported apart from a file that is absent.
  for (const char* tool : {"/sub/build-sub.py", "/sub/deploy-sub.sh", "/drumla"}) {
    brelt::Result<bool> there = cfg_.Remote->Exists(ctx, cfg_.BoxHome + tool);
    if (!there.has_value()) return FailWrap("сервер клиента недоступен", there.error());
    if (!*there) return Fail(ErrNoSubTools);
  }
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string before, cfg_.Remote->Read(ctx, envPath()), "client.env не прочитан");

  // The edits go into doc; the text in "before" stays as read, for the backup and the undo.
  envDoc doc = envDoc::parseEnv(before);
  BRELT_ASSIGN_OR_RETURN(serverState st, inspect(doc));
  BRELT_ASSIGN_OR_RETURN(std::string uuid, pick([this] { return NewUUID(cfg_.Rand); }, st.uuidsInUse));
  BRELT_ASSIGN_OR_RETURN(std::string path, pick([this] { return NewSubPath(cfg_.Rand); }, st.pathsInUse));
  doc.set("DEVICE_UUIDS", appendItem(st.deviceUUIDs, uuid));
  doc.set("DEVICE_SUB_PATHS", appendItem(st.devicePaths, path));
  // With two devices stored the new one is number 3, and read looks for phone-3.txt.
  int n = static_cast<int>(st.deviceUUIDs.size()) + 1;

  // The backup goes first and its failure ends the addition, so client.env is not replaced without
  // a copy of the old text. Each addition overwrites the previous backup.
  BRELT_TRY_WRAP(cfg_.Remote->Write(ctx, envPath() + ".pre-device", before), "резервная копия client.env не записана");
  BRELT_TRY_WRAP(cfg_.Remote->Write(ctx, envPath(), doc.bytes()), "client.env не записан");

  if (ExecOutput out = toolkit(ctx, {"server", "apply", cfg_.Slug}); !out.Err.has_value()) {
    // Only the file is restored; the toolkit is not run again. The message tells whether that
    // write worked, while the cause stays the apply's error, so its identity can still be found by
    // the route.
    Status back = cfg_.Remote->Write(Context::Background().withTimeout(kUndoTimeout), envPath(), before);
    return Fail(Error::withCause(fmt::format("применение на сервере не прошло (client.env {}): {}; {}",
                                             back.has_value() ? "возвращён" : "НЕ удалось вернуть",
                                             out.Err.error().message(), sshtools::OutputTail(out.Output)),
                                 out.Err.error()));
  }
  // From here on client.env is not rolled back: the apply has succeeded, and the old text would no
  // longer agree with what was applied.
  if (ExecOutput out = toolkit(ctx, {"sub", "build", cfg_.Slug}); !out.Err.has_value()) {
    return Fail(Error::withCause(fmt::format("ключ добавлен в xray, но подписка не собрана: {}; {}",
                                             out.Err.error().message(), sshtools::OutputTail(out.Output)),
                                 out.Err.error()));
  }
  // Runs after the build because it publishes what the build produced. The reload command is a
  // single argument, spaces included.
  if (ExecOutput out = toolkit(ctx, {"sub", "deploy", cfg_.Slug, "--reload", "systemctl restart drumla-caddy"});
      !out.Err.has_value()) {
    return Fail(Error::withCause(fmt::format("ключ добавлен в xray, но подписка не выложена: {}; {}",
                                             out.Err.error().message(), sshtools::OutputTail(out.Output)),
                                 out.Err.error()));
  }
  return read(ctx, n, uuid);
}

brelt::Result<device::Result> Manager::read(const Context& ctx, int n, std::string_view uuid) {
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string text, cfg_.Remote->Read(ctx, fmt::format("{}/sub/phone-{}.txt", vpnDir(), n)),
                              "ключ добавлен, но подписка устройства не прочитана");
  // The toolkit's success alone does not show that the new settings were used; finding the new
  // UUID in the built text does.
  if (text.find(uuid) == std::string::npos) {
    return Fail("подписка устройства собрана без нового ключа: пересборка не подхватила client.env");
  }
  BRELT_ASSIGN_OR_RETURN_WRAP(parse::Subscription sub, parse::ParseSubscription(text),
                              "подписка устройства не разобрана");
  device::Result r{.Index = n, .ProfileName = std::move(sub.ProfileName), .HappLink = std::move(sub.HappLink), .SubURL = {}};
  // A failed read here only leaves SubURL empty, since the device is already added and its main
  // link is known.
  if (brelt::Result<std::string> phones = cfg_.Remote->Read(ctx, vpnDir() + "/sub/phones.txt"); phones.has_value()) {
    r.SubURL = phoneLink(*phones, n);
  }
  return r;
}

brelt::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<Remote> remote, std::string boxHome,
                                                   std::string root, std::string slug, RandFunc rand) {
  if (!remote) return Fail(ErrNotConfigured);
  // Remote paths are built by joining strings to these two, so a relative one would depend on the
  // remote working folder.
  if (!boxHome.starts_with('/') || !root.starts_with('/')) return Fail("device: BoxHome и Root должны быть абсолютными");
  if (!validSlug(slug)) return Fail("device: слаг клиента некорректен");
  return std::make_shared<Manager>(Config{.Remote = std::move(remote),
                                          .BoxHome = std::move(boxHome),
                                          .Root = std::move(root),
                                          .Slug = std::move(slug),
                                          .Rand = std::move(rand)});
}

}  // namespace brelt::device
