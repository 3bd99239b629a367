// Drives a running `brelt serve` with ping requests over loopback and prints
// round-trip times: `connections` client threads at once, each sending
// `requests` pings one after another, either over one kept connection per
// thread (as the window's script does) or with a new connection per request.
//
//   serve_load <127.0.0.1:port> <token file> <connections> <requests> keep|new
//
// Only 127.0.0.1 is accepted, and the number of requests is bounded.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"

namespace {

namespace http = brelt::http;
using Clock = std::chrono::steady_clock;

// Caps the product of connections and requests, so 16 connections with 62,500 pings each just
// pass.
constexpr long kMaxTotal = 1'000'000;

// One per client thread. A thread writes only its own, and main reads them after the join, so no
// lock is needed.
struct Worker {
  std::vector<double> micros;
  long failures = 0;
};

void drive(const http::ClientRequest& req, long requests, bool keep, Worker& w) {
  w.micros.reserve(static_cast<size_t>(requests));
  auto client = std::make_unique<http::Client>(std::chrono::seconds(10));
  for (long i = 0; i < requests; ++i) {
    // The client is replaced before the clock starts, so tearing down the old one is not part of
    // the sample.
    if (!keep) client = std::make_unique<http::Client>(std::chrono::seconds(10));
    auto start = Clock::now();
    auto r = client->Do(brelt::Context::Background(), req);
    auto end = Clock::now();
    // Only 200 replies leave a time; a failed request counts as a failure and the loop goes on.
    if (!r.has_value() || r->status != 200) {
      ++w.failures;
      continue;
    }
    w.micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
}

// Nearest rank on a sorted list, 0 when empty: for 100 samples, p 0.99 gives 0.99 * 99 + 0.5 =
// 98.51, so index 98.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "использование: serve_load <127.0.0.1:порт> <файл токена> <соединений> <запросов> keep|new\n");
    return 2;
  }
  std::string addr = argv[1];
  long connections = std::atol(argv[3]);
  long requests = std::atol(argv[4]);
  std::string mode = argv[5];
  // atol gives 0 for text that is not a number, so such arguments fail the "< 1" tests.
  if (!addr.starts_with("127.0.0.1:") || connections < 1 || requests < 1 || connections * requests > kMaxTotal ||
      (mode != "keep" && mode != "new")) {
    std::fprintf(stderr, "serve_load: только 127.0.0.1, не больше %ld запросов, режим keep или new\n", kMaxTotal);
    return 2;
  }
  std::ifstream tokenFile(argv[2], std::ios::binary);
  // The bytes go into the header as read, so the file must hold the token alone, without a
  // trailing newline.
  std::string token((std::istreambuf_iterator<char>(tokenFile)), std::istreambuf_iterator<char>());

  http::ClientRequest req;
  req.host = addr;
  req.target = "/api/v1/ping";
  req.headers.Add("Authorization", "Bearer " + token);

  // Sized before the threads start and not resized later, because each thread keeps a reference to
  // its element.
  std::vector<Worker> workers(static_cast<size_t>(connections));
  auto start = Clock::now();
  {
    // Leaving this scope joins the threads, so the elapsed time covers all the requests.
    std::vector<std::jthread> threads;
    for (auto& w : workers) threads.emplace_back([&req, requests, &mode, &w] { drive(req, requests, mode == "keep", w); });
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  long failures = 0;
  for (const auto& w : workers) {
    all.insert(all.end(), w.micros.begin(), w.micros.end());
    failures += w.failures;
  }
  std::sort(all.begin(), all.end());
  // Both the request count and the rate cover successful pings only.
  std::printf("%-4s conns=%-3ld requests=%-7zu failures=%ld  %.0f req/s  p50=%.0fus p90=%.0fus p99=%.0fus max=%.0fus\n",
              mode.c_str(), connections, all.size(), failures, static_cast<double>(all.size()) / seconds,
              percentile(all, 0.50), percentile(all, 0.90), percentile(all, 0.99), all.empty() ? 0.0 : all.back());
  return failures == 0 ? 0 : 1;
}
