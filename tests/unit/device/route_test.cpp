/*
 * Runs the add-device route against an in-memory remote and checks three outputs together: the
 * reply, the journal lines and the log text. A test first shapes the fake through its files, step
 * results or hold hook, then calls the handler, which drives the manager over that same fake. The
 * fixture shares one remote between test and manager, so changes made after setup still reach the
 * next addition.
 */
#include "device/route.h"

#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_testing.h"
#include "support/support.h"

namespace brelt::device {
namespace {

using ::brelt::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace ::brelt::device::testing;

std::string body(const Reply& r) { return json::Encode(r); }

// The message of each journal line, in order, with its kind and fields.
std::vector<std::string> events(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const std::string& line : journalLines(dir)) {
    auto v = json::Parse(line);
    EXPECT_TRUE(v.has_value());
    const auto& o = v->as_object();
    std::string e = std::string(o.at("kind").as_string()) + ": " + std::string(o.at("msg").as_string());
    // Expected strings without this suffix therefore also assert that the journal line carried no
    // fields.
    if (o.contains("fields")) e += " +fields";
    out.push_back(e);
  }
  return out;
}

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote = std::make_shared<FakeRemote>();
    remote->installToolkit();
    remote->files[std::string(kEnvPath)] = baseEnv();
    auto rec = logs::NewRecorder(journal.path(), {});
    ASSERT_TRUE(rec.has_value());
    recorder = *rec;
    manager = *NewManager(remote, std::string(kBoxHome), std::string(kRoot), std::string(kSlug));
  }
  // Reads the current manager and recorder at each call, so a test may replace either one
  // beforehand. Log output collects in logText.
  DevicesPart part() { return DevicesPart(manager, recorder, log::Logger::ToStream(logText)); }

  TempDir journal;
  logs::Recorder recorder;
  std::shared_ptr<FakeRemote> remote;
  std::shared_ptr<Manager> manager;
  std::ostringstream logText;
};

TEST_F(RouteTest, SuccessGivesTheDeviceWithBothQRImages) {
  Reply r = part().handleDeviceAdd(Context::Background());
  ASSERT_EQ(r.Status, 200) << r.Error;
  EXPECT_THAT(r.Headers, ElementsAre(std::pair<std::string, std::string>("Cache-Control", "no-store")));
  auto v = json::Parse(body(r));
  ASSERT_TRUE(v.has_value());
  const auto& o = v->as_object();
  // Boost.JSON iterates an object in insertion order, so this check fixes the order of the keys in
  // the reply as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ElementsAre("index", "profile_name", "happ_link", "sub_url", "qr_png_base64", "sub_qr_png_base64"));
  EXPECT_EQ(o.at("index").as_int64(), 1);
  EXPECT_EQ(o.at("profile_name").as_string(), "acme телефон 1");
  std::string happ(o.at("happ_link").as_string());
  std::string sub(o.at("sub_url").as_string());
  EXPECT_THAT(sub, ::testing::StartsWith("https://vpn.acme.example/"));
  EXPECT_THAT(events(journal.path()), ElementsAre("heal: добавлено устройство №1"));
  EXPECT_EQ(logText.str(), "");

  std::string why;
  // The skip stands last, so a machine with no QR decoder has still run every check above it.
  if (!qrDecoderAvailable(&why)) GTEST_SKIP() << why;
  EXPECT_EQ(decodeQR(std::string(o.at("qr_png_base64").as_string())), happ);
  EXPECT_EQ(decodeQR(std::string(o.at("sub_qr_png_base64").as_string())), sub);
}

TEST_F(RouteTest, NoPhonesListMeansNoSubscriptionImage) {
  remote->writePhones = false;
  Reply r = part().handleDeviceAdd(Context::Background());
  ASSERT_EQ(r.Status, 200) << r.Error;
  std::string text = body(r);
  // The substring spans two neighbouring keys: the empty sub_url stays in the reply, while the key
  // of its image is left out altogether.
  EXPECT_THAT(text, HasSubstr("\"sub_url\":\"\",\"qr_png_base64\":\""));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("sub_qr_png_base64")));
}

// Refusals caused by the client's settings or tools give 422 and an empty journal; failures while
// working on the server give 502, one journal line and a warning. Step errors are joined as error,
// "; ", output: the apply row yields "код выхода 1; нет", and the build row, with no output, still
// ends in "; ".
TEST_F(RouteTest, StatusMapping) {
  struct Case {
    std::string name;
    std::function<void(FakeRemote&)> setup;
    int status;
    std::string error;
    std::vector<std::string> journal;
  } cases[] = {
      {"scheme", [](FakeRemote& r) { r.files[std::string(kEnvPath)] = "ENTRY_SCHEME=ws\nSUB_MODE=same-host\n"; }, 422,
       ErrUnsupportedScheme.message(), {}},
      {"no tools", [](FakeRemote& r) { r.files.erase(std::string(kBoxHome) + "/sub/deploy-sub.sh"); }, 422,
       ErrNoSubTools.message(), {}},
      {"duplicate", [](FakeRemote& r) { r.files[std::string(kEnvPath)] += "UUID=x\n"; }, 422,
       "client.env: параметр UUID задан дважды", {}},
      {"bad uuid", [](FakeRemote& r) { r.files[std::string(kEnvPath)] += "DEVICE_UUIDS=q\nDEVICE_SUB_PATHS=p\n"; }, 422,
       "client.env: DEVICE_UUIDS содержит некорректное значение", {}},
      {"unreachable", [](FakeRemote& r) { r.existsErr = Error("device/ssh: Connection refused"); }, 502,
       "сервер клиента недоступен: device/ssh: Connection refused", {"heal: добавление устройства не удалось"}},
      {"apply", [](FakeRemote& r) { r.stepResult["apply"] = {.Output = "нет", .Err = Fail("код выхода 1")}; }, 502,
       "применение на сервере не прошло (client.env возвращён): код выхода 1; нет",
       {"heal: добавление устройства не удалось"}},
      {"build", [](FakeRemote& r) { r.stepResult["build"] = {.Output = "", .Err = Fail("код выхода 1")}; }, 502,
       "ключ добавлен в xray, но подписка не собрана: код выхода 1; ", {"heal: добавление устройства не удалось"}},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    // Must follow SetUp, which replaces the remote with a new fake; an earlier change would be
    // lost.
    c.setup(*remote);
    // SetUp does not clear this stream, and a warning left by an earlier row would satisfy the
    // check below.
    logText.str("");
    // SetUp reopens the same journal folder for each row, so a separate folder keeps the lines of
    // earlier rows out of this comparison.
    TempDir fresh;
    recorder = *logs::NewRecorder(fresh.path(), {});
    Reply r = part().handleDeviceAdd(Context::Background());
    EXPECT_EQ(r.Status, c.status) << c.name;
    // The expected body is built from the error alone, with status 0, because the status is not
    // part of the encoded text.
    EXPECT_EQ(body(r), json::Encode(Reply{.Status = 0, .Headers = {}, .Body = {}, .Error = c.error})) << c.name;
    EXPECT_EQ(events(fresh.path()), c.journal) << c.name;
    if (c.status == 502) {
      EXPECT_THAT(logText.str(), HasSubstr("level=WARN msg=\"устройство: добавление не удалось\"")) << c.name;
    }
  }
}

TEST_F(RouteTest, NotConfiguredIs501) {
  Reply r = DevicesPart(nullptr, recorder).handleDeviceAdd(Context::Background());
  EXPECT_EQ(r.Status, 501);
  EXPECT_EQ(body(r), "{\"error\":\"добавление устройства не настроено (нет доступа к серверу клиента)\"}");
  EXPECT_THAT(events(journal.path()), ::testing::IsEmpty());
}

TEST_F(RouteTest, ASecondRequestDuringAnAdditionIs409) {
  Gate started, release;
  // The hook blocks the first addition inside its build step and lets the other steps pass.
  remote->hold = [&](const Context&, const std::string& step) {
    if (step != "build") return;
    started.open();
    release.wait();
  };
  DevicesPart p = part();
  Reply first;
  std::thread t([&] { first = p.handleDeviceAdd(Context::Background()); });
  // Waiting here makes the overlap certain: the second request is sent only once the first is
  // inside build.
  started.wait();
  Reply second = p.handleDeviceAdd(Context::Background());
  // Has to come before the join, or the first addition would wait on the gate forever. Its reply
  // is read only after the join.
  release.open();
  t.join();
  EXPECT_EQ(second.Status, 409);
  EXPECT_EQ(body(second), "{\"error\":\"добавление устройства уже идёт\"}");
  EXPECT_EQ(first.Status, 200);
  EXPECT_THAT(events(journal.path()), ElementsAre("heal: добавлено устройство №1"));
}

TEST_F(RouteTest, AHappLinkTooLongForAQRIs500ButTheAdditionIsJournaled) {
  remote->hold = [this](const Context&, const std::string& step) {
    if (step != "deploy") return;
    // The UUID is generated during the addition, so it is read back from the written client.env to
    // make the planted subscription match the new key.
    std::string uuid = envDoc::parseEnv(remote->env()).get("DEVICE_UUIDS").value();
    remote->files[std::string(kVpnDir) + "/sub/phone-1.txt"] = subscriptionFor(std::string(2400, 'n'), uuid);
  };
  Reply r = part().handleDeviceAdd(Context::Background());
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(body(r), "{\"error\":\"устройство добавлено, но QR не построен\"}");
  EXPECT_THAT(logText.str(), HasSubstr("msg=\"QR не построен\""));
  // The device already exists on the server when the image fails, so the journal records the
  // addition despite the 500.
  EXPECT_THAT(events(journal.path()), ElementsAre("heal: добавлено устройство №1"));
}

TEST_F(RouteTest, ARequestThatWentAwayRecordsNoFailure) {
  CancelSource cancel;
  remote->hold = [&](const Context&, const std::string& step) {
    if (step == "build") cancel.cancel();
  };
  // The same step failing with an ordinary error is journaled and logged in StatusMapping; here
  // the cancelled request still gets 502 but leaves both empty.
  remote->stepResult["build"] = {.Output = "", .Err = Fail(ErrCanceled)};
  Reply r = part().handleDeviceAdd(cancel.context());
  EXPECT_EQ(r.Status, 502);
  EXPECT_THAT(events(journal.path()), ::testing::IsEmpty());
  EXPECT_EQ(logText.str(), "");
}

}  // namespace
}  // namespace brelt::device
