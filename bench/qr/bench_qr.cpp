// Cost of drawing the largest link the window shows as a QR code: the whole
// keyqr::PNG call, and its two halves (symbol encoding, PNG writing).
//
// bench/qr/compare.sh times qrencode on the same link for reference.
#include <benchmark/benchmark.h>

#include <string>

#include "keyqr/keyqr.h"
#include "qr/code.h"

namespace {

// The same link compare.sh builds: the happ prefix, then a base64 profile
// repeated, cut at 2331 bytes (the capacity of version 40 at level M).
std::string largestLink() {
  std::string link = "happ://routing/onadd/";
  while (link.size() < 2331) link += "eyJOYW1lIjoi0JTQvtC30L7RgCJ9";
  link.resize(2331);
  return link;
}

void BM_KeyQRPNG(benchmark::State& state) {
  const std::string link = largestLink();
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto png = brelt::keyqr::PNG(link, size);
    if (!png.has_value()) state.SkipWithError(png.error().message().c_str());
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_KeyQRPNG)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_QrEncode(benchmark::State& state) {
  const std::string link = largestLink().substr(0, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto code = brelt::qr::Encode(link);
    benchmark::DoNotOptimize(code);
  }
}
BENCHMARK(BM_QrEncode)->Arg(100)->Arg(2331)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
