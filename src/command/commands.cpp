#include "command/commands.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include "base/flags.h"
#include "base/output.h"
#include "base/strings.h"
#include "command/envelope.h"
#include "command/keys.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace brelt::command {
namespace {

// Writes `text` and a line feed as the whole new content of `path` with
// `mode`, through a temporary file and a rename: a link at `path` is
// replaced, never written through, and an earlier file's permissions are not
// inherited.
Status writeKeyFile(const std::filesystem::path& path, const std::string& text, int mode) {
  return platform::WriteFileAtomic(path, text + "\n", mode);
}

// A private key file is the only copy of an operator's key: one that is
// already there (a link too, even a dangling one) is kept unless the
// operator says --force.
Status refuseExisting(const std::filesystem::path& path, std::string_view shown) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  if (ec && st.type() != std::filesystem::file_type::not_found) {
    return Failf("{}: {}", shown, ec.message());
  }
  if (!std::filesystem::exists(st)) return Ok();
  return Failf("файл {} уже есть — не перезаписываю (прежний ключ пропал бы); другой путь или --force", shown);
}

// Both options naming one file would leave only the public key in it.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return std::filesystem::absolute(a, ec).lexically_normal() == std::filesystem::absolute(b, ec).lexically_normal();
}

// "k=v" split at its first "="; the key may be empty, the value may hold "=".
// A value without "=" is refused the way the option parser refuses a value
// it cannot take: the complaint and the option list go to `err`.
Result<Args> splitArgs(const std::vector<std::string>& raw, const flags::FlagSet& fs, std::ostream& err) {
  Args args;
  for (const std::string& kv : raw) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) {
      std::string message = fmt::format("неверное значение {0} флага -arg: аргумент должен быть k=v, получено {0}",
                                        strings::Quote(kv));
      err << message << '\n' << fs.Usage();
      return Fail(std::move(message));
    }
    args[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return args;
}

}  // namespace

Status RunKeygen(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::string privOut;
  std::string pubOut;
  bool force = false;
  flags::FlagSet fs("keygen");
  fs.String("priv-out", &privOut, "файл для ПРИВАТНОГО ключа (0600); пусто — в stdout");
  fs.String("pub-out", &pubOut, "файл для публичного ключа; пусто — в stdout");
  fs.Bool("force", &force, "перезаписать уже существующий файл приватного ключа");
  BRELT_TRY(fs.Parse(args, err));

  const std::filesystem::path privPath = platform::Utf8ToPath(privOut);
  const std::filesystem::path pubPath = platform::Utf8ToPath(pubOut);
  if (!privOut.empty() && !pubOut.empty() && sameFile(privPath, pubPath)) {
    return Failf("--priv-out и --pub-out называют один файл {}: приватный ключ в нём был бы затёрт публичным", privOut);
  }
  if (!privOut.empty() && !force) BRELT_TRY_WRAP(refuseExisting(privPath, privOut), "приватный ключ");

  BRELT_ASSIGN_OR_RETURN(KeyPairText keys, GenerateKey());
  if (!privOut.empty()) {
    BRELT_TRY_WRAP(writeKeyFile(privPath, keys.SeedB64, 0600), "приватный ключ");
    out << "# ПРИВАТНЫЙ ключ записан в " << privOut
        << " (0600) — держите у СЕБЯ, не на сервере клиента, не в git\n";
  } else {
    out << "# ПРИВАТНЫЙ ключ (держите у СЕБЯ, не на сервере клиента, не в git):\n"
        << "PRIVATE: " << keys.SeedB64 << "\n";
  }
  // Printed, this is the only copy of the private key: stop before anything
  // else is done when it did not get out.
  BRELT_TRY_WRAP(FlushOutput(out), "приватный ключ");
  if (!pubOut.empty()) {
    BRELT_TRY_WRAP(writeKeyFile(pubPath, keys.PublicB64, 0644), "публичный ключ");
    out << "# публичный ключ записан в " << pubOut << " — вшить в сборку\n";
  } else {
    out << "# публичный ключ — вшить в сборку: задайте его значением TrustedPublicKeyB64 "
           "(cmake -DBRELT_TRUSTED_PUBLIC_KEY=…) при сборке brelt\n"
        << "PUBLIC: " << keys.PublicB64 << "\n";
  }
  BRELT_TRY_WRAP(FlushOutput(out), "публичный ключ");
  return Ok();
}

Status RunSign(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::string keyPath;
  std::string op;
  std::chrono::nanoseconds ttl = std::chrono::minutes(5);
  std::vector<std::string> rawArgs;
  flags::FlagSet fs("sign");
  fs.String("key", &keyPath, "файл с НАШИМ приватным ключом (base64 seed)");
  fs.String("op", &op, "операция команды (напр. remove-lock, reconnect, set-routing)");
  fs.Duration("ttl", &ttl, "срок жизни команды");
  fs.StringList("arg", &rawArgs, "аргумент k=v (можно несколько раз)");
  BRELT_TRY(fs.Parse(args, err));

  BRELT_ASSIGN_OR_RETURN(Args cmdArgs, splitArgs(rawArgs, fs, err));
  if (keyPath.empty() || op.empty()) {
    return Fail("использование: brelt sign --key <privkey> --op <op> [--arg k=v]... [--ttl 5m]");
  }
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string seedText, platform::ReadFile(platform::Utf8ToPath(keyPath)),
                              "приватный ключ");
  BRELT_ASSIGN_OR_RETURN(PrivateKey key, ParsePrivateSeedB64(seedText));
  BRELT_ASSIGN_OR_RETURN(Envelope env, Sign(key, op, cmdArgs, ttl));
  BRELT_ASSIGN_OR_RETURN(std::string printed, env.Marshal());
  out << printed << '\n';
  return FlushOutput(out);
}

}  // namespace brelt::command
