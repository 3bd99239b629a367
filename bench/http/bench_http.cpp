// Round trips of the ping route against an in-process service on loopback:
// over kept connections from several client threads at once (each thread
// holds one keep-alive connection, as the window's script does), and with a
// new connection per request (connect, a server thread, close).
//
// The service logs nothing here, so the numbers are the HTTP path, the token
// check and the JSON reply.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/log.h"
#include "http/client.h"
#include "oslayer/os.h"
#include "platform/paths.h"
#include "service/server.h"

namespace {

using brelt::Context;
namespace http = brelt::http;
namespace service = brelt::service;

class Running {
 public:
  Running() {
    std::random_device rd;
    dir_ = brelt::platform::TempDir() / ("brelt-bench-http-" + std::to_string(rd()));
    service::Config cfg;
    cfg.Privileged = std::make_shared<brelt::oslayer::NotImpl>("windows");
    cfg.TokenPath = dir_ / "service-token";
    cfg.Logger = brelt::log::Logger::Discard();
    auto s = service::Server::New(std::move(cfg));
    if (!s.has_value()) return;
    srv_ = std::move(*s);
    serving_ = std::thread([this] { (void)srv_->Serve(); });
  }
  ~Running() {
    if (srv_) {
      (void)srv_->Close();
      serving_.join();
      srv_.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return srv_ != nullptr; }
  http::ClientRequest ping() const {
    http::ClientRequest req;
    req.host = srv_->Addr();
    req.target = "/api/v1/ping";
    req.headers.Add("Authorization", "Bearer " + srv_->Token());
    return req;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<service::Server> srv_;
  std::thread serving_;
};

Running& running() {
  static Running r;
  return r;
}

void roundTrips(benchmark::State& state, bool keep) {
  if (!running().ok()) {
    state.SkipWithError("служба не запустилась");
    return;
  }
  const http::ClientRequest req = running().ping();
  auto client = std::make_unique<http::Client>();
  for (auto _ : state) {
    if (!keep) client = std::make_unique<http::Client>();
    auto r = client->Do(Context::Background(), req);
    if (!r.has_value() || r->status != 200) {
      state.SkipWithError(r.has_value() ? "не 200" : r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PingKeptConnections(benchmark::State& state) { roundTrips(state, true); }
void BM_PingNewConnection(benchmark::State& state) { roundTrips(state, false); }

BENCHMARK(BM_PingKeptConnections)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(BM_PingNewConnection)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
