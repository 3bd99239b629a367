// A running service on a free loopback port, with its token file in a
// temporary folder, a seam that implements nothing and a log captured in
// memory (read and cleared under the logger's lock, as the server's threads
// write to it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <future>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "command/channel.h"
#include "command/executor.h"
#include "command/replay_guard.h"
#include "command/verifier.h"
#include "http/client.h"
#include "oslayer/os.h"
#include "service/server.h"
#include "support/support.h"
#include "unit/command/test_support.h"

namespace brelt::service::testing {

class FakeOS : public oslayer::NotImpl {
 public:
  FakeOS() : NotImpl("windows") {}
};

// Holds a seam call until the test releases it, so a test can look at the
// service while the call runs. Armed, the next call that enters is held; a
// call whose context stops (the service is going away) is let go.
class HeldCall {
 public:
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    started_ = false;
    released_ = false;
  }
  void enter(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    started_ = true;
    cv_.notify_all();
    cv_.wait(lock, ctx.stopToken(), [this] { return released_; });
  }
  // Whether a held call entered (a broken service never lets one).
  bool waitStarted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return started_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool armed_ = false;
  bool started_ = false;
  bool released_ = false;
};

class ServiceFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (srv_) {
      EXPECT_TRUE(srv_->Close().has_value());
      if (serving_.valid()) {
        EXPECT_TRUE(serving_.get().has_value());
      }
      srv_.reset();
    }
  }

  Config BaseConfig() {
    Config cfg;
    cfg.Privileged = std::make_shared<FakeOS>();
    cfg.TokenPath = TokenPath();
    cfg.Logger = logger_;
    cfg.ReplayPath = Dir() / "command-replay.jsonl";
    return cfg;
  }

  void Start() { Start(BaseConfig()); }
  void Start(Config cfg) {
    auto s = Server::New(std::move(cfg));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    srv_ = std::move(*s);
    serving_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }

  // Serve's result (it returns once a shutdown begins).
  ::brelt::Status WaitServe() { return serving_.get(); }

  Result<http::ClientResponse> Call(const std::string& method, const std::string& target, const http::Headers& h) {
    http::Client c(std::chrono::seconds(20));
    http::ClientRequest req;
    req.method = method;
    req.host = srv_->Addr();
    req.target = target;
    req.headers = h;
    return c.Do(Context::Background(), req);
  }

  http::Headers Bearer() const {
    http::Headers h;
    h.Add("Authorization", "Bearer " + srv_->Token());
    return h;
  }

  // A command channel that trusts the test operator key, keeps nonces in
  // memory and carries operations out on `os`.
  static std::shared_ptr<const command::Channel> TestChannel(std::shared_ptr<oslayer::OS> os) {
    auto pub = command::ParseTrustedPublicKey(strings::TrimSpace(command::testing::ReadTestdata("operator-test.pub")));
    EXPECT_TRUE(pub.has_value()) << pub.error().message();
    auto verifier = command::NewVerifier(pub.value_or(command::PublicKey{}));
    EXPECT_TRUE(verifier.has_value());
    auto exec = std::make_shared<command::SeamExecutor>();
    exec->OS = std::move(os);
    auto guard = command::NewReplayGuard("");
    EXPECT_TRUE(guard.has_value());
    if (!verifier.has_value() || !guard.has_value()) return nullptr;
    return std::make_shared<const command::Channel>(std::move(*verifier), *guard, exec);
  }

  // The logger the service gets from BaseConfig.
  const log::Logger& Logger() const { return logger_; }
  std::string Log() const {
    std::string text;
    logger_.WithSinkLocked([&] { text = log_.str(); });
    return text;
  }
  void ClearLog() {
    logger_.WithSinkLocked([&] { log_.str(""); });
  }

  static std::string Upper(std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }

  const std::filesystem::path& Dir() const { return dir_.path(); }
  std::filesystem::path TokenPath() const { return Dir() / "vpn-brelt" / "service-token"; }

  std::unique_ptr<Server> srv_;
  std::future<::brelt::Status> serving_;

 private:
  brelt::testing::TempDir dir_;
  std::ostringstream log_;
  log::Logger logger_ = log::Logger::ToStream(log_);
};

}  // namespace brelt::service::testing
