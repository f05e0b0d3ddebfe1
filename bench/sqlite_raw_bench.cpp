// The floor under the stores' writes: a raw SQLite update-or-insert loop in WAL with
// synchronous=NORMAL on a temporary file, one row per key, each put its own transaction.
// Arguments: the number of keys written in turn (1 or 1,000) and the value's size in bytes.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sqlite_raw_loop.h"
#include "support/temp_dir.h"

namespace {

void BM_RawUpsert(benchmark::State& state) {
  const auto keys = static_cast<size_t>(state.range(0));
  const std::string value(static_cast<size_t>(state.range(1)), 'v');
  std::vector<std::string> names;
  for (size_t i = 0; i < keys; i++) names.push_back("thing-" + std::to_string(i));

  fg::testing::TempDir dir("fg-bench-sqlite");
  fg::bench::RawUpsert loop(dir / "shadow.db");
  if (!loop.Ok()) return state.SkipWithError(("open: " + loop.LastError()).c_str());
  size_t i = 0;
  for (auto _ : state) {
    if (!loop.Put(names[i], value)) return state.SkipWithError(("put: " + loop.LastError()).c_str());
    if (++i == keys) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(value.size()));
}
BENCHMARK(BM_RawUpsert)->ArgNames({"keys", "bytes"})->ArgsProduct({{1, 1000}, {100, 8192}});

}  // namespace

BENCHMARK_MAIN();
