/*
 * Builds the service's Settings from the settings file and then from environment lookups. One
 * table ties each variable name to the member it fills and to the rule its value must pass, so
 * both sources go through the same check and store step. Accepted values overwrite earlier ones,
 * which is why the file is read first. A refused value becomes a line in Problems and the load
 * carries on with the next one.
 */
#include "service/settings.h"

#include <fmt/format.h>

#include <system_error>

#include "base/flags.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace brelt::service {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxFile = 64 * 1024;

enum class Kind {
  LocalPath,   // absolute path on this computer
  RemotePath,  // absolute folder on the server ("/…")
  Name,        // a user or client name: not starting with "-"
  Text,        // free text on one line
  URL,         // a web address: http:// or https://
  Duration,    // a duration with its unit: "5s", "1500ms", "0s"
};

// One row of the table. For a null member apply converts the value itself, so a second such row
// would also land in DNSProbeWindow unless apply learns to tell them apart.
struct Spec {
  std::string_view name;
  std::string Settings::*member;  // null for a duration: parsed into its own member
  Kind kind;
};

// Every setting the service reads; the README's table lists the same names.
constexpr Spec kSpecs[] = {
    {"DOZURUVI_LOGS_SSH_KEY", &Settings::LogsSSHKey, Kind::LocalPath},
    {"DOZURUVI_LOGS_REMOTE_DIR", &Settings::LogsRemoteDir, Kind::RemotePath},
    {"DOZURUVI_BASE_RU", &Settings::BaseRu, Kind::LocalPath},
    {"DOZURUVI_EXC_SSH_KEY", &Settings::ExcSSHKey, Kind::LocalPath},
    {"DOZURUVI_EXC_REMOTE_DIR", &Settings::ExcRemoteDir, Kind::RemotePath},
    {"DOZURUVI_DEVICE_ROOT", &Settings::DeviceRoot, Kind::RemotePath},
    {"DOZURUVI_DEVICE_SSH_KEY", &Settings::DeviceSSHKey, Kind::LocalPath},
    {"DOZURUVI_DEVICE_SSH_USER", &Settings::DeviceSSHUser, Kind::Name},
    {"DOZURUVI_DEVICE_BOX_HOME", &Settings::DeviceBoxHome, Kind::RemotePath},
    {"DOZURUVI_DEVICE_SLUG", &Settings::DeviceSlug, Kind::Name},
    {"DOZURUVI_CLIENT_CONF", &Settings::ClientConf, Kind::LocalPath},
    {"DOZURUVI_REOPEN_HINT", &Settings::ReopenHint, Kind::Text},
    {"DOZURUVI_SUB_URL", &Settings::SubURL, Kind::URL},
    {"DOZURUVI_IP_ECHO_URL", &Settings::IPEchoURL, Kind::URL},
    {"DOZURUVI_CAPTIVE_PROBE_URL", &Settings::CaptiveProbeURL, Kind::URL},
    {"DOZURUVI_HAPP_EXE", &Settings::HappExe, Kind::LocalPath},
    {"DOZURUVI_DNS_PROBE_WINDOW", nullptr, Kind::Duration},
    {"ProgramFiles", &Settings::ProgramFiles, Kind::LocalPath},
};

const Spec* specOf(std::string_view name) {
  for (const Spec& s : kSpecs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool hasControl(std::string_view v) {
  for (char c : v) {
    // Cyrillic text in UTF-8 has bytes from 0x80 up, which a signed char holds as negative
    // numbers; without the cast they would pass for values below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Why `value` cannot be the setting's value; empty when it can.
std::string refusal(const Spec& spec, std::string_view value) {
  if (hasControl(value)) return "управляющие символы в значении";
  switch (spec.kind) {
    case Kind::LocalPath:
      if (!platform::Utf8ToPath(value).is_absolute()) {
        return fmt::format("нужен полный путь, а не {}", strings::Quote(value));
      }
      return {};
    case Kind::RemotePath:
      if (!value.starts_with('/')) {
        return fmt::format("нужен полный путь на сервере (с «/» в начале), а не {}", strings::Quote(value));
      }
      return {};
    case Kind::Name:
      if (value.starts_with('-') || value.find_first_of(" \t") != std::string_view::npos) {
        return fmt::format("недопустимое имя {}", strings::Quote(value));
      }
      return {};
    case Kind::Text:
      return {};
    case Kind::URL:
      if (!value.starts_with("http://") && !value.starts_with("https://")) {
        return fmt::format("нужен адрес, начинающийся с http:// или https://, а не {}", strings::Quote(value));
      }
      return {};
    case Kind::Duration:
      // Zero passes, so 0s is a valid setting; a negative length is refused. The value is looked
      // at only after the parse is known to have worked.
      if (auto d = flags::ParseDuration(value); !d.has_value() || *d < std::chrono::nanoseconds::zero()) {
        return fmt::format("нужна длительность с единицей (например 5s), а не {}", strings::Quote(value));
      }
      return {};
  }
  return {};
}

// Takes `value` for the setting, or records why not. An empty value leaves
// the setting unset (so an empty variable does not hide the file's value).
void apply(Settings& s, const Spec& spec, std::string_view value, std::string_view where) {
  if (value.empty()) return;
  // A refusal returns before any store, so a bad environment value leaves the one from the file in
  // force.
  if (std::string why = refusal(spec, value); !why.empty()) {
    s.Problems.push_back(fmt::format("настройка {} ({}) отклонена: {}", spec.name, where, why));
    return;
  }
  if (spec.member == nullptr) {
    // Parsed again without a check, which holds only because refusal has just accepted the same
    // text. The cast drops any part below a millisecond: 2,700,000 ns becomes 2 ms.
    s.DNSProbeWindow = std::chrono::duration_cast<std::chrono::milliseconds>(*flags::ParseDuration(value));
    return;
  }
  s.*spec.member = std::string(value);
}

void readFile(Settings& s, const fs::path& file) {
  std::error_code ec;
  if (file.empty() || !fs::exists(file, ec)) return;
  const std::string shown = platform::PathToUtf8(file);
  // A file of exactly 65536 bytes is still read. When the size query fails, the read below gets to
  // report the trouble.
  if (auto size = fs::file_size(file, ec); !ec && size > kMaxFile) {
    s.Problems.push_back(fmt::format("файл настроек {} больше {} КиБ, не прочитан", shown, kMaxFile / 1024));
    return;
  }
  Result<std::string> text = platform::ReadFile(file);
  if (!text.has_value()) {
    s.Problems.push_back(fmt::format("файл настроек не прочитан: {}", text.error().message()));
    return;
  }
  s.File = file;
  int lineNo = 0;
  for (std::string_view raw : strings::Split(*text, '\n')) {
    // Counted before the skip below, so the number in a message matches the line in an editor.
    ++lineNo;
    std::string_view line = strings::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // The first sign splits the line, so NAME=a=b gives the value a=b. A # after the value starts
    // no comment and stays part of it.
    const size_t eq = line.find('=');
    const std::string where = fmt::format("{}, строка {}", shown, lineNo);
    if (eq == std::string_view::npos) {
      s.Problems.push_back(fmt::format("файл настроек {}: нет «=»", where));
      continue;
    }
    std::string_view name = strings::TrimSpace(line.substr(0, eq));
    const Spec* spec = specOf(name);
    if (spec == nullptr) {
      s.Problems.push_back(fmt::format("файл настроек {}: неизвестная настройка {}", where, strings::Quote(name)));
      continue;
    }
    apply(s, *spec, strings::TrimSpace(line.substr(eq + 1)), where);
  }
}

}  // namespace

fs::path SettingsFileFor(const fs::path& profile) {
  if (profile.empty()) return {};
  // A bare file name has no parent, which makes the result a relative brelt.env.
  return profile.parent_path() / "brelt.env";
}

Settings LoadSettings(const fs::path& file, const EnvLookup& env) {
  Settings s;
  readFile(s, file);
  // Goes second so that accepted values win. They are not trimmed as file values are, so a leading
  // blank fails the check for a server path.
  for (const Spec& spec : kSpecs) apply(s, spec, env(spec.name), "окружение");
  return s;
}

Settings LoadSettings(const fs::path& file) {
  return LoadSettings(file, [](std::string_view name) { return platform::GetEnv(name); });
}

}  // namespace brelt::service
