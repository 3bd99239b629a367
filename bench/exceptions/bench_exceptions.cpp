// Manager::List with 500 stored entries over a base list of 20,000 networks.
// The store answers from memory, so the figure is the manager's own work
// (decoding, normalising every stored target, parsing and hashing the base
// list, the merge and the overlay) without the ssh round trips.
#include <benchmark/benchmark.h>

#include <random>

#include "exceptions/manager.h"
#include "exceptions/merge_internal.h"

namespace {

using namespace brelt;
using namespace brelt::exceptions;

// Networks spread like the generated example list: /16 to /24, a few hosts.
std::string makeBase(int count) {
  std::mt19937 rng(20240301);
  std::string out = "# бенчмарк\n";
  for (int i = 0; i < count; ++i) {
    int bits = 16 + static_cast<int>(rng() % 9);
    uint32_t a = (static_cast<uint32_t>(5 + rng() % 200) << 24) | (rng() & 0xFFFFFF);
    out += fmt::format("{}.{}.{}.{}/{}\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, bits);
  }
  return out;
}

// Half domains (some nested), half networks, both directions.
std::string makeDocument(int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) {
    std::string dir(i % 3 == 0 ? kThroughProtection : kDirect);
    if (i % 2 == 0) {
      entries.push_back({fmt::format("s{}.site{}.example", i, i % 40), dir});
    } else {
      entries.push_back({fmt::format("{}.{}.{}.0/24", 5 + i % 200, i % 256, (i * 7) % 256), dir});
    }
  }
  return EncodeDocument(7, sortedEntries(entries));
}

class FixedStore : public Store {
 public:
  explicit FixedStore(std::string doc) : doc_(std::move(doc)) {}
  Result<std::string> Load(const Context&) override { return doc_; }
  Status Save(const Context&, std::string_view, std::string_view, std::string_view) override { return Ok(); }

 private:
  std::string doc_;
};

void BM_List500Over20000(benchmark::State& state) {
  std::string base = makeBase(20000);
  Manager m(std::make_unique<FixedStore>(makeDocument(500)), [&base] { return Result<std::string>(base); });
  for (auto _ : state) {
    auto v = m.List(Context::Background());
    if (!v.has_value() || v->Entries.size() != 500) state.SkipWithError("List failed");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_List500Over20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
