#include "onboard/onboard.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/random.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace brelt::onboard {
namespace {

constexpr std::string_view kDefaultBinaryName = "brelt";

// Searched in this order, without regard to case; the first one found is the
// one reported.
constexpr std::array<std::string_view, 6> kPrivateMarkers = {
    "-----BEGIN", "PRIVATE KEY", "privatekey", "_private", "reality_private", "PRIVATE:",
};

bool blank(std::string_view s) { return strings::TrimSpace(s).empty(); }

std::vector<archive::File> entries(std::string_view binary, std::string_view binaryName, std::string clientJSON,
                                   std::string env, std::string_view pinLines) {
  std::vector<archive::File> files;
  files.push_back({"client.json", 0600, std::move(clientJSON)});
  files.push_back({std::string(binaryName), 0755, std::string(binary)});
  files.push_back({"brelt.env", 0600, std::move(env)});
  if (!blank(pinLines)) {
    std::string pin(pinLines);
    if (!pin.ends_with('\n')) pin += '\n';
    files.push_back({"known_hosts", 0600, std::move(pin)});
  }
  std::sort(files.begin(), files.end(), [](const archive::File& a, const archive::File& b) { return a.Name < b.Name; });
  return files;
}

Result<std::string> writeBundle(const std::vector<archive::File>& files) {
  BRELT_ASSIGN_OR_RETURN(archive::GzipWriter gz, archive::GzipWriter::New());
  archive::TarWriter tw([&gz](std::string_view bytes) { return gz.Write(bytes); });
  for (const archive::File& f : files) {
    Status header = tw.WriteHeader({f.Name, f.Mode, f.Body.size()});
    if (!header.has_value()) return FailWrap(fmt::format("onboard: tar header {}", f.Name), header.error());
    Status body = tw.Write(f.Body);
    if (!body.has_value()) return FailWrap(fmt::format("onboard: tar body {}", f.Name), body.error());
  }
  BRELT_TRY(tw.Close());
  BRELT_TRY(gz.Close());
  return gz.take();
}

}  // namespace

Result<std::string> marshalClient(const schema::Client& client) {
  std::string compact = json::Encode(client);
  Result<schema::Client> back = schema::Parse(compact);
  if (!back.has_value()) return FailWrap("onboard: данные клиента не проходят схему", back.error());
  return json::Encode(*back, json::Style::Indented) + "\n";
}

std::string renderEnv(const std::map<std::string, std::string>& env) {
  std::string out =
      "# brelt.env — переменные службы брельта (запекает онбординг M13).\n"
      "# Их выставляет автозапуск (launchd/ScheduledTask) при старте службы.\n";
  for (const auto& [key, value] : env) out += fmt::format("{}={}\n", key, value);
  return out;
}

Status assertNoPrivateMaterial(std::string_view text, std::string_view publicKey) {
  if (text.find(publicKey) == std::string_view::npos) {
    return Fail("onboard: публичный ключ подписи не попал в установщик");
  }
  std::string lowered = strings::ToLowerAscii(text);
  for (std::string_view marker : kPrivateMarkers) {
    if (lowered.find(strings::ToLowerAscii(marker)) != std::string::npos) {
      return Failf("onboard: в установщике найден след приватного ключа ({}) — корень доверия обязан остаться у нас",
                   strings::Quote(marker));
    }
  }
  return Ok();
}

bool safeSegment(std::string_view s) {
  return !s.empty() && s != "." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find("..") == std::string_view::npos;
}

namespace {

Status checkBinaryName(std::string_view name) {
  bool control = std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (!safeSegment(name) || control) {
    return Failf("onboard: --binary-name должно быть простым именем файла (brelt или brelt.exe), получено {}",
                 strings::Quote(name));
  }
  if (name == "brelt.env" || name == "client.json" || name == "known_hosts") {
    return Failf("onboard: --binary-name {} совпадает с другим файлом установщика — выберите brelt или brelt.exe",
                 strings::Quote(name));
  }
  return Ok();
}

Status checkEnvValues(const std::map<std::string, std::string>& env) {
  for (const auto& [key, value] : env) {
    auto bad = std::find_if(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (bad != value.end()) {
      return Failf(
          "onboard: значение {} для brelt.env содержит управляющий символ U+{:04X} — в brelt.env каждая переменная "
          "занимает одну строку; исправьте значение в данных клиента или в опциях",
          key, static_cast<unsigned>(static_cast<unsigned char>(*bad)));
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> Bake(const schema::Client& client, std::string_view binary, std::string_view binaryName,
                         std::string_view pinLines, const std::map<std::string, std::string>& env) {
  if (binary.empty()) return Fail("onboard: пустой бинарник брельта");
  if (binaryName.empty()) binaryName = kDefaultBinaryName;
  BRELT_TRY(checkBinaryName(binaryName));
  // Values are written as they are; a line break in one would add a
  // variable line of its own.
  BRELT_TRY(checkEnvValues(env));
  std::string clientJSON;
  {
    Result<std::string> marshalled = marshalClient(client);
    if (!marshalled.has_value()) return marshalled;
    clientJSON = std::move(*marshalled);
  }
  std::vector<archive::File> files = entries(binary, binaryName, std::move(clientJSON), renderEnv(env), pinLines);

  // Everything but the executable is text a client could read.
  std::string text;
  for (const archive::File& f : files) {
    if (f.Name == binaryName) continue;
    text += f.Body;
    text += '\n';
  }
  BRELT_TRY(assertNoPrivateMaterial(text, client.Keys.UpdateSigningPublicKey));
  return writeBundle(files);
}

Result<std::string> Deliver(const std::filesystem::path& webRoot, std::string_view token, std::string_view fileName,
                            std::string_view bundle) {
  if (!safeSegment(fileName)) return Fail("onboard/deliver: имя файла недопустимого вида");
  // NewToken always gives a safe segment; a token from elsewhere must not
  // lead the file out of the web root either.
  if (!safeSegment(token)) return Fail("onboard/deliver: токен недопустимого вида");
  std::filesystem::path dir = webRoot / platform::Utf8ToPath(token);
  // Every level made here (missing parents of the web root included) gets
  // 0755 whatever the umask: a web server must pass through them. Folders
  // that were there keep their modes.
  std::vector<std::filesystem::path> made;
  std::error_code ec;
  for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
       p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (made.empty() || made.front() != dir) made.insert(made.begin(), dir);
  Status ready = platform::MakeDirs(dir, 0755);
  for (auto it = made.rbegin(); ready.has_value() && it != made.rend(); ++it) ready = platform::Chmod(*it, 0755);
  if (!ready.has_value()) return FailWrap("onboard/deliver: каталог токена", ready.error());
  Status written = platform::WriteFileAtomic(dir / platform::Utf8ToPath(fileName), bundle, 0644);
  if (!written.has_value()) return FailWrap("onboard/deliver: запись установщика", written.error());
  return fmt::format("/{}/{}", token, fileName);
}

Result<std::string> NewToken() {
  Result<std::string> token = crypto::RandomName(16);
  if (!token.has_value()) return FailWrap("onboard: нет случайных байтов для токена", token.error());
  return token;
}

}  // namespace brelt::onboard
