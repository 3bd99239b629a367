// What the device tests share: a client.env of a server that can take
// devices, a subscription text for a device, a Remote in memory that plays
// the toolkit, the journal's lines, and a QR decoder (zbarimg, host only).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "crypto/base64.h"
#include "device/env_doc.h"
#include "device/inspect.h"
#include "device/remote.h"
#include "logs/recorder.h"
#include "platform/process.h"
#include "support/support.h"

namespace brelt::device::testing {

inline constexpr std::string_view kBoxHome = "/opt/box";
inline constexpr std::string_view kRoot = "/root/drumla-acme";
inline constexpr std::string_view kSlug = "acme";
inline constexpr std::string_view kEnvPath = "/root/drumla-acme/clients/acme/vpn/client.env";
inline constexpr std::string_view kVpnDir = "/root/drumla-acme/clients/acme/vpn";

inline constexpr std::string_view kMainUUID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
inline constexpr std::string_view kDev1 = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
inline constexpr std::string_view kDev2 = "16fd2706-8baf-433b-82eb-8c7fada847da";

// A server that can take devices, without any yet.
inline std::string baseEnv() {
  return fmt::format(
      "# настройки клиента\n"
      "ENTRY_SCHEME=reality443\n"
      "SUB_MODE=\"same-host\"\n"
      "DOMAIN=vpn.acme.example\n"
      "UUID={}\n"
      "XHTTP_PATH=/xh7/stream\n"
      "SUB_URL=https://vpn.acme.example/s9sub/main.txt\n"
      "GEO_PATH=geo42\n"
      "REALITY_PUBLIC_KEY=pubkeyexample\n",
      kMainUUID);
}

// The subscription text of one device, as the toolkit builds it.
inline std::string subscriptionFor(std::string_view name, std::string_view uuid) {
  std::string profile = fmt::format("{{\"Name\":\"{}\"}}", name);
  return fmt::format("happ://routing/onadd/{}\nvless://{}@vpn.acme.example:443?security=reality#{}\n",
                     crypto::Base64Encode(profile), uuid, name);
}

// A Remote in memory. Exec plays the toolkit: "sub build" writes every
// device's subscription and phones.txt from client.env as it stands; each
// step's outcome can be replaced, and `hold` (when set) is called at the
// start of the step it names.
class FakeRemote : public Remote {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> failWrite;
  std::map<std::string, Error> failRead;
  std::optional<Error> existsErr;
  std::map<std::string, ExecOutput> stepResult;  // "apply", "build", "deploy"
  std::function<void(const Context&, const std::string& step)> hold;
  bool writePhones = true;
  std::vector<std::string> calls;

  ExecOutput Exec(const Context& ctx, const std::vector<std::string>& args) override {
    std::string step = args.size() > 4 ? args[4] : "";
    {
      std::lock_guard lock(mu_);
      calls.push_back("exec " + strings::Join(args, " "));
    }
    if (hold) hold(ctx, step);
    std::lock_guard lock(mu_);
    if (auto it = stepResult.find(step); it != stepResult.end()) return it->second;
    if (step == "build") build();
    return {.Output = "готово\n", .Err = Ok()};
  }
  brelt::Result<bool> Exists(const Context&, std::string_view path) override {
    std::lock_guard lock(mu_);
    if (existsErr) return Fail(*existsErr);
    return files.contains(std::string(path));
  }
  brelt::Result<std::string> Read(const Context&, std::string_view path) override {
    std::lock_guard lock(mu_);
    if (auto it = failRead.find(std::string(path)); it != failRead.end()) return Fail(it->second);
    auto it = files.find(std::string(path));
    if (it == files.end()) return Failf("device/ssh: cat: {}: No such file or directory", path);
    return it->second;
  }
  ::brelt::Status Write(const Context& ctx, std::string_view path, std::string_view data) override {
    std::lock_guard lock(mu_);
    calls.push_back("write " + std::string(path));
    if (ctx.done()) return Fail(ctx.err());
    if (failWrite.contains(std::string(path))) return Failf("device/ssh: запись файла: отказано: {}", path);
    files[std::string(path)] = std::string(data);
    return Ok();
  }

  // The toolkit's files of a server that can take devices.
  void installToolkit() {
    for (const char* f : {"/drumla", "/sub/build-sub.py", "/sub/deploy-sub.sh"}) files[std::string(kBoxHome) + f] = "";
  }
  std::string env() const { return files.at(std::string(kEnvPath)); }

 private:
  void build() {
    envDoc doc = envDoc::parseEnv(files[std::string(kEnvPath)]);
    std::vector<std::string> uuids = splitList(doc.get("DEVICE_UUIDS").value_or(""));
    std::vector<std::string> paths = splitList(doc.get("DEVICE_SUB_PATHS").value_or(""));
    std::string phones;
    for (size_t i = 0; i < uuids.size(); ++i) {
      files[fmt::format("{}/sub/phone-{}.txt", kVpnDir, i + 1)] =
          subscriptionFor(fmt::format("acme телефон {}", i + 1), uuids[i]);
      phones += fmt::format("Телефон {}: https://vpn.acme.example/{}/\n", i + 1, i < paths.size() ? paths[i] : "");
    }
    if (writePhones) files[std::string(kVpnDir) + "/sub/phones.txt"] = phones;
  }

  std::mutex mu_;
};

// A gate a test opens once: waiters block until then.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Every journal line under `dir`, in file order.
inline std::vector<std::string> journalLines(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  std::set<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.insert(e.path());
  for (const auto& f : files) {
    std::string text = ::brelt::testing::ReadFile(f);
    for (std::string_view line : strings::Split(text, '\n')) {
      if (!line.empty()) out.emplace_back(line);
    }
  }
  return out;
}

// Whether zbarimg can decode here (host only), with the reason when not.
inline bool qrDecoderAvailable(std::string* why) {
#ifdef _WIN32
  *why = "zbarimg is a host tool; the wine build cannot run it";
  return false;
#else
  if (!std::filesystem::exists("/usr/bin/zbarimg")) {
    *why = "zbarimg (zbar-tools) is not installed";
    return false;
  }
  return true;
#endif
}

// The text zbarimg reads from a PNG given in Base64.
inline std::string decodeQR(std::string_view pngBase64) {
  ::brelt::testing::TempDir tmp;
  auto png = crypto::Base64Decode(pngBase64);
  EXPECT_TRUE(png.has_value());
  if (!png.has_value()) return {};
  ::brelt::testing::WriteFile(tmp / "qr.png", std::string(png->begin(), png->end()));
  platform::ProcessSpec spec;
  spec.program = "zbarimg";
  spec.args = {"--raw", "-q", (tmp / "qr.png").string()};
  auto r = platform::Run(Context::Background(), spec);
  EXPECT_TRUE(r.has_value() && r->exitCode == 0) << (r.has_value() ? r->err : r.error().message());
  if (!r.has_value()) return {};
  return std::string(strings::TrimSpace(r->out));
}

}  // namespace brelt::device::testing
