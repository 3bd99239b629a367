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

// Creates or truncates `path` with `mode` and writes `text` and a line feed.
// An existing file keeps its old permissions through O_CREAT, so the mode is
// set again before anything secret is written.
Status writeKeyFile(const std::string& path, const std::string& text, int mode) {
  std::filesystem::path p = platform::Utf8ToPath(path);
  BRELT_ASSIGN_OR_RETURN(platform::OutFile f, platform::OutFile::Create(p, mode));
  BRELT_TRY(platform::Chmod(p, mode));
  BRELT_TRY(f.Write(text + "\n"));
  return f.Close();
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
  flags::FlagSet fs("keygen");
  fs.String("priv-out", &privOut, "файл для ПРИВАТНОГО ключа (0600); пусто — в stdout");
  fs.String("pub-out", &pubOut, "файл для публичного ключа; пусто — в stdout");
  BRELT_TRY(fs.Parse(args, err));

  BRELT_ASSIGN_OR_RETURN(KeyPairText keys, GenerateKey());
  if (!privOut.empty()) {
    BRELT_TRY_WRAP(writeKeyFile(privOut, keys.SeedB64, 0600), "приватный ключ");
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
    BRELT_TRY_WRAP(writeKeyFile(pubOut, keys.PublicB64, 0644), "публичный ключ");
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
