// A running service on a free loopback port, with its token file in a
// temporary folder, a seam that implements nothing and a log captured in
// memory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <sstream>
#include <string>

#include "base/log.h"
#include "http/client.h"
#include "oslayer/os.h"
#include "platform/paths.h"
#include "service/server.h"

namespace brelt::service::testing {

class FakeOS : public oslayer::NotImpl {
 public:
  FakeOS() : NotImpl("windows") {}
};

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = platform::TempDir() / ("brelt-service-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override {
    if (srv_) {
      (void)srv_->Close();
      if (serving_.valid()) {
        EXPECT_TRUE(serving_.get().has_value());
      }
      srv_.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Config BaseConfig() {
    Config cfg;
    cfg.Privileged = std::make_shared<FakeOS>();
    cfg.TokenPath = TokenPath();
    cfg.Logger = log::Logger::ToStream(log_);
    cfg.ReplayPath = dir_ / "command-replay.jsonl";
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

  std::string Log() const { return log_.str(); }
  void ClearLog() { log_.str(""); }

  static std::string Upper(std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path TokenPath() const { return dir_ / "vpn-brelt" / "service-token"; }

  std::unique_ptr<Server> srv_;
  std::future<::brelt::Status> serving_;

 private:
  std::filesystem::path dir_;
  std::ostringstream log_;
};

}  // namespace brelt::service::testing
