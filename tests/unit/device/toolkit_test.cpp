// The whole addition against a real sshd and the stand-in toolkit of
// tests/fakes/drumla, through the devices route.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/route.h"
#include "device/ssh_remote.h"
#include "device_testing.h"
#include "integration/sshd_harness.h"
#include "support/support.h"

namespace brelt::device {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::ReadFile;
using ::brelt::testing::SourceDir;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace ::brelt::device::testing;

// Manager and tests see the same folders from two sides: the manager reaches them over ssh, the
// tests read and write them directly. The toolkit lives in home, and the client's files in vpn
// under root.
class ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELT_SKIP_WITHOUT_SSHD();
    server = std::make_unique<::brelt::testing::SSHServer>(serverOptions());
    ASSERT_TRUE(server->running());
    home = server->dir() / "box";
    root = server->dir() / "root";
    // Works on a copy, so tests can delete scripts and drop switch files without touching the
    // source tree.
    fs::copy(SourceDir() / "tests" / "fakes" / "drumla", home, fs::copy_options::recursive);
    // The folder name must equal the slug given to NewManager below, or the manager would look for
    // another client's files.
    vpn = root / "clients" / "acme" / "vpn";
    WriteFile(vpn / "client.env", baseEnv());
    auto remote = NewSSHRemote({.Host = server->host(), .Port = server->port(), .User = server->user(),
                                .KeyPath = server->clientKey(), .KnownHostsPath = server->dir() / "known_hosts"});
    ASSERT_TRUE(remote.has_value());
    auto m = NewManager(*remote, home.string(), root.string(), "acme");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    manager = *m;
    recorder = *logs::NewRecorder(journal.path(), {});
  }
  // SetUp calls this to configure the server, so a derived fixture changes the server by
  // overriding it.
  virtual ::brelt::testing::SSHServerOptions serverOptions() const { return {}; }
  // Builds a new DevicesPart for each call, so consecutive or concurrent additions have only the
  // manager and the recorder in common.
  Reply add() {
    return DevicesPart(manager, recorder, log::Logger::Discard())
        .handleDeviceAdd(Context::Background().withTimeout(std::chrono::minutes(2)));
  }
  void setSwitch(std::string_view name, std::string_view content = "") { WriteFile(home / name, content); }
  std::string env() const { return ReadFile(vpn / "client.env"); }
  std::vector<std::string> journalMessages() const {
    std::vector<std::string> out;
    for (const auto& line : journalLines(journal.path())) {
      out.emplace_back(json::Parse(line)->as_object().at("msg").as_string());
    }
    return out;
  }

  std::unique_ptr<::brelt::testing::SSHServer> server;
  fs::path home, root, vpn;
  TempDir journal;
  logs::Recorder recorder;
  std::shared_ptr<Manager> manager;
};

TEST_F(ToolkitTest, FirstSecondAndThirdDevice) {
  Reply r = add();
  ASSERT_EQ(r.Status, 200) << r.Error;
  // Refers into r, so r must stay alive and unchanged while d is in use.
  const device::Result& d = r.Body->Device;
  EXPECT_EQ(d.Index, 1);
  EXPECT_EQ(d.ProfileName, "acme · телефон 1");
  envDoc doc = envDoc::parseEnv(env());
  std::string uuid = doc.get("DEVICE_UUIDS").value();
  std::string path = doc.get("DEVICE_SUB_PATHS").value();
  // The original text must survive byte for byte, with the two new parameters appended in this
  // order.
  EXPECT_EQ(env(), baseEnv() + "DEVICE_UUIDS=" + uuid + "\nDEVICE_SUB_PATHS=" + path + "\n");
  EXPECT_EQ(ReadFile(vpn / "client.env.pre-device"), baseEnv());
  EXPECT_EQ(d.SubURL, "https://vpn.acme.example/" + path + "/");
  EXPECT_THAT(ReadFile(vpn / "sub" / "phone-1.txt"), HasSubstr("vless://" + uuid + "@"));
  std::string why;
  // A missing decoder drops only these two checks; the second and third additions below still run.
  if (qrDecoderAvailable(&why)) {
    EXPECT_EQ(decodeQR(r.Body->QRPNGBase64), d.HappLink);
    EXPECT_EQ(decodeQR(r.Body->SubQRPNGBase64), d.SubURL);
  }

  // Taken before the next addition because the backup is overwritten each time: it holds the text
  // just before the latest addition, not the very first one.
  std::string afterFirst = env();
  Reply second = add();
  ASSERT_EQ(second.Status, 200) << second.Error;
  EXPECT_EQ(second.Body->Device.Index, 2);
  EXPECT_EQ(ReadFile(vpn / "client.env.pre-device"), afterFirst);
  Reply third = add();
  ASSERT_EQ(third.Status, 200) << third.Error;
  EXPECT_EQ(third.Body->Device.Index, 3);
  EXPECT_EQ(third.Body->Device.ProfileName, "acme · телефон 3");
  doc = envDoc::parseEnv(env());
  // The two lists run in parallel, one UUID and one path per device, so both must grow to three.
  EXPECT_EQ(splitList(doc.get("DEVICE_UUIDS").value()).size(), 3u);
  EXPECT_EQ(splitList(doc.get("DEVICE_SUB_PATHS").value()).size(), 3u);
  EXPECT_THAT(journalMessages(),
              ElementsAre("добавлено устройство №1", "добавлено устройство №2", "добавлено устройство №3"));
  EXPECT_THAT(ReadFile(home / "calls.log"), HasSubstr("reload: systemctl restart drumla-caddy\n"));
}

// The client's server reached over IPv6: every step (test, cat, scp to the
// bracketed address, install, the toolkit) goes through.
class ToolkitIPv6Test : public ToolkitTest {
 protected:
  ::brelt::testing::SSHServerOptions serverOptions() const override { return {.ipv6 = true}; }
};

TEST_F(ToolkitIPv6Test, DeviceAddedOverIPv6) {
  // Confirms that the harness really listens on IPv6; over IPv4 the rest would prove nothing.
  ASSERT_EQ(server->host(), "::1");
  Reply r = add();
  ASSERT_EQ(r.Status, 200) << r.Error;
  EXPECT_EQ(r.Body->Device.Index, 1);
  EXPECT_EQ(ReadFile(vpn / "client.env.pre-device"), baseEnv());
  // OpenSSH writes a host with a non-default port as [host]:port, hence the brackets.
  EXPECT_THAT(ReadFile(server->dir() / "known_hosts"), ::testing::StartsWith(fmt::format("[::1]:{} ", server->port())));
}

TEST_F(ToolkitTest, QuotedValuesAreReadWithoutQuotes) {
  // One value has double quotes and the other single quotes. Both lists hold one entry, so the new
  // device gets index 2.
  std::string before = baseEnv() + fmt::format("DEVICE_UUIDS=\"{}\"\nDEVICE_SUB_PATHS='p1'\n", kDev1);
  WriteFile(vpn / "client.env", before);
  Reply r = add();
  ASSERT_EQ(r.Status, 200) << r.Error;
  EXPECT_EQ(r.Body->Device.Index, 2);
  envDoc doc = envDoc::parseEnv(env());
  EXPECT_THAT(doc.get("DEVICE_UUIDS").value(), ::testing::StartsWith(std::string(kDev1) + ","));
  // The leading newline anchors the match to the start of a line, showing that the list was
  // written back as p1, with its quotes gone.
  EXPECT_THAT(env(), HasSubstr("\nDEVICE_SUB_PATHS=p1,"));
}

TEST_F(ToolkitTest, RefusedBeforeWritingAnything) {
  // In the lengths row two UUIDs stand against one path, which the message reports as "2 и 1".
  // Every row must leave client.env as it was and create no backup, so the refusal comes before
  // the first write.
  struct Case {
    std::string name, text;
    std::string error;
  } cases[] = {
      {"duplicate", baseEnv() + "UUID=" + std::string(kDev1) + "\n", "client.env: параметр UUID задан дважды"},
      {"lengths", baseEnv() + fmt::format("DEVICE_UUIDS={},{}\nDEVICE_SUB_PATHS=a\n", kDev1, kDev2),
       "client.env: списки DEVICE_UUIDS и DEVICE_SUB_PATHS разной длины (2 и 1): сначала их надо выровнять"},
      {"bad uuid", baseEnv() + "DEVICE_UUIDS=not-a-uuid\nDEVICE_SUB_PATHS=a\n",
       "client.env: DEVICE_UUIDS содержит некорректное значение"},
      {"scheme", "ENTRY_SCHEME=xhttp\nSUB_MODE=same-host\n", ErrUnsupportedScheme.message()},
  };
  for (const auto& c : cases) {
    WriteFile(vpn / "client.env", c.text);
    Reply r = add();
    EXPECT_EQ(r.Status, 422) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(env(), c.text) << c.name;
    EXPECT_FALSE(fs::exists(vpn / "client.env.pre-device")) << c.name;
  }
  // No toolkit command ran for any of the rows.
  EXPECT_FALSE(fs::exists(home / "calls.log"));

  // Restores a valid file first, so the deleted script is the only reason left for a refusal.
  WriteFile(vpn / "client.env", baseEnv());
  fs::remove(home / "sub" / "build-sub.py");
  Reply r = add();
  EXPECT_EQ(r.Status, 422);
  EXPECT_EQ(r.Error, ErrNoSubTools.message());
  EXPECT_EQ(env(), baseEnv());
  EXPECT_THAT(journalMessages(), ::testing::IsEmpty());
}

TEST_F(ToolkitTest, RefusedApplyRestoresClientEnvByteForByte) {
  // A last line with a tab and no newline would expose a restore that rebuilds the file from
  // parsed parameters instead of its saved bytes.
  std::string before = baseEnv() + "# хвост без перевода строки\tи с табом";
  WriteFile(vpn / "client.env", before);
  std::string output;
  // The cycling alphabet makes a cut at the wrong position visible.
  for (int i = 0; i < 1000; ++i) output.push_back(static_cast<char>('A' + i % 26));
  setSwitch("fail-apply", output);
  Reply r = add();
  EXPECT_EQ(r.Status, 502);
  // Of the 1000 characters only the last 400 are kept, those from index 600 on, with an ellipsis
  // in front.
  EXPECT_EQ(r.Error, "применение на сервере не прошло (client.env возвращён): код выхода 1; …" + output.substr(600));
  EXPECT_EQ(env(), before);
  EXPECT_EQ(ReadFile(vpn / "client.env.pre-device"), before);
  EXPECT_THAT(journalMessages(), ElementsAre("добавление устройства не удалось"));
}

TEST_F(ToolkitTest, BuildOrDeployFailingLeavesTheKeyAdded) {
  struct Case {
    std::string step, error;
  } cases[] = {
      {"build", "ключ добавлен в xray, но подписка не собрана: код выхода 1; сборка упала"},
      {"deploy", "ключ добавлен в xray, но подписка не выложена: код выхода 1; сборка упала"},
  };
  for (const auto& c : cases) {
    // The previous row leaves its key in the file, so each row starts again from the base text.
    WriteFile(vpn / "client.env", baseEnv());
    // Otherwise the deploy row would already stop at build. In the first row there is nothing to
    // delete, and fs::remove just returns false.
    fs::remove(home / "fail-build");
    setSwitch("fail-" + c.step, "сборка упала\n");
    Reply r = add();
    EXPECT_EQ(r.Status, 502) << c.step;
    EXPECT_EQ(r.Error, c.error) << c.step;
    // Unlike a failed apply, a later failure does not roll the file back, because the key is
    // already in use by xray.
    EXPECT_NE(env(), baseEnv()) << c.step;
  }
  EXPECT_THAT(journalMessages(), ElementsAre("добавление устройства не удалось", "добавление устройства не удалось"));
}

TEST_F(ToolkitTest, MissingPhonesListGivesNoSubscriptionLink) {
  setSwitch("no-phones");
  Reply r = add();
  ASSERT_EQ(r.Status, 200) << r.Error;
  EXPECT_EQ(r.Body->Device.SubURL, "");
  EXPECT_THAT(json::Encode(r), ::testing::Not(HasSubstr("sub_qr_png_base64")));
  EXPECT_THAT(json::Encode(r), HasSubstr("\"sub_url\":\"\""));
}

TEST_F(ToolkitTest, TwoConcurrentAdditionsOneIsRefused) {
  setSwitch("hold-apply");
  Reply first;
  // This thread's addition has its own DevicesPart, so the refusal below shows that the
  // one-at-a-time rule holds across parts sharing a manager.
  std::thread t([&] { first = add(); });
  // The toolkit marks the held apply; the wait is on that condition.
  while (!fs::exists(home / "apply-started")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Reply second = add();
  // Must precede the join, since the first addition stays held until this file appears.
  setSwitch("release-apply");
  t.join();
  EXPECT_EQ(second.Status, 409);
  EXPECT_EQ(second.Error, "добавление устройства уже идёт");
  EXPECT_EQ(first.Status, 200) << first.Error;
  EXPECT_EQ(first.Body->Device.Index, 1);
}

}  // namespace
}  // namespace brelt::device
