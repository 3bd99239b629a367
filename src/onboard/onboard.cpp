/*
 * Builds the installer in memory as one gzip tar and, as a separate step, puts such bytes where a
 * web server can hand them out. Bake encodes the profile, gathers the entries, checks their text
 * and only then packs them, so a refused bundle costs no archive work. Deliver takes any bytes and
 * a token, normally one from NewToken, and returns the path part of the link. The functions share
 * no state, and errors climb as Result or Status with a prefix added on the way.
 */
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

// The binary is copied into its entry, while the JSON and the environment text are moved. Only the
// executable gets 0755; the other entries are 0600, readable by their owner alone once unpacked
// with their modes.
std::vector<archive::File> entries(std::string_view binary, std::string_view binaryName, std::string clientJSON,
                                   std::string env, std::string_view pinLines) {
  std::vector<archive::File> files;
  files.push_back({"client.json", 0600, std::move(clientJSON)});
  files.push_back({std::string(binaryName), 0755, std::string(binary)});
  files.push_back({"brelt.env", 0600, std::move(env)});
  // Pin text of nothing but spaces or line feeds counts as no pin, so no empty known_hosts is
  // packed.
  if (!blank(pinLines)) {
    std::string pin(pinLines);
    if (!pin.ends_with('\n')) pin += '\n';
    files.push_back({"known_hosts", 0600, std::move(pin)});
  }
  // Byte order of the names fixes the archive's order whatever order the entries were pushed in.
  // With the default name it is brelt, brelt.env, client.json, known_hosts.
  std::sort(files.begin(), files.end(), [](const archive::File& a, const archive::File& b) { return a.Name < b.Name; });
  return files;
}

// The tar writer hands its bytes to the gzip writer through the lambda, which holds gz by
// reference; gz must therefore outlive tw.
Result<std::string> writeBundle(const std::vector<archive::File>& files) {
  BRELT_ASSIGN_OR_RETURN(archive::GzipWriter gz, archive::GzipWriter::New());
  archive::TarWriter tw([&gz](std::string_view bytes) { return gz.Write(bytes); });
  for (const archive::File& f : files) {
    // The header states the body's size before the body follows, so both must come from the same
    // unchanged string.
    Status header = tw.WriteHeader({f.Name, f.Mode, f.Body.size()});
    if (!header.has_value()) return FailWrap(fmt::format("onboard: tar header {}", f.Name), header.error());
    Status body = tw.Write(f.Body);
    if (!body.has_value()) return FailWrap(fmt::format("onboard: tar body {}", f.Name), body.error());
  }
  // The order matters: closing the tar still sends its end through gz, so gz is closed after it
  // and its bytes are taken last.
  BRELT_TRY(tw.Close());
  BRELT_TRY(gz.Close());
  return gz.take();
}

}  // namespace

// What gets printed is the value parsed back, not the argument, so the bundled text shows the
// profile as a reader of the schema sees it.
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

// The public key is searched with case respected, the markers without it. The error names the
// marker alone, so key text never lands in a message.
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

// "." needs its own test because the search for ".." misses it. "v1.2.tar.gz" passes, while "a..b"
// is refused even though it would not leave the folder.
bool safeSegment(std::string_view s) {
  return !s.empty() && s != "." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find("..") == std::string_view::npos;
}

Result<std::string> Bake(const schema::Client& client, std::string_view binary, std::string_view binaryName,
                         std::string_view pinLines, const std::map<std::string, std::string>& env) {
  if (binary.empty()) return Fail("onboard: пустой бинарник брельта");
  // This must precede both entries and the loop below: one names the executable's entry by it, the
  // other finds that entry by it.
  if (binaryName.empty()) binaryName = kDefaultBinaryName;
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
    // Marker strings compiled into the executable as plain constants would otherwise fail every
    // bundle.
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
  // One Status carries both steps: the mode is set only if the folder was made, and a failure of
  // either is reported below.
  Status made = platform::MakeDirs(dir, 0755);
  // The umask may have narrowed the new folder; a web server must list it.
  if (made.has_value()) made = platform::Chmod(dir, 0755);
  if (!made.has_value()) return FailWrap("onboard/deliver: каталог токена", made.error());
  // Through the rename a download sees the whole file or none. Mode 0644 lets a web server running
  // under another account read it.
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
