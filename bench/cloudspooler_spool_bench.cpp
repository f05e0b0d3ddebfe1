// Spool cycles per second on a real file: one Add, Peek and Pop of the persistent cloud spool
// (WAL, synchronous=NORMAL, counters in memory) beside the raw SQLite queue loop of
// sqlite_raw_loop.h (insert, read the front, delete) with the same rows, in the same run; the
// in-memory spool for scale. Arguments: messages already waiting (0 or 1,000) and the payload's
// size (100 B or 8 KiB).
#include <string>

#include <benchmark/benchmark.h>

#include "components/cloudspooler/spool/spool.h"
#include "sqlite_raw_loop.h"
#include "support/temp_dir.h"

namespace {

using fg::components::cloudspooler::spool::CloudMessage;
using fg::components::cloudspooler::spool::CloudMessageSpool;

CloudMessage Message(int64_t payloadSize) {
  std::string topic = "dt/bench/out";
  std::string payload(static_cast<size_t>(payloadSize), 'p');
  const auto size = static_cast<int64_t>(topic.size() + payload.size());
  return {.Topic = std::move(topic), .Qos = 1, .Payload = std::move(payload), .Size = size};
}

void cycles(benchmark::State& state, CloudMessageSpool& spool) {
  const auto m = Message(state.range(1));
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (!spool.Add(m)) return state.SkipWithError("prefill failed");
  }
  for (auto _ : state) {
    if (!spool.Add(m)) return state.SkipWithError("add failed");
    auto front = spool.Peek();
    if (!front || !*front) return state.SkipWithError("peek failed");
    benchmark::DoNotOptimize((*front)->Payload.data());
    if (!spool.Pop()) return state.SkipWithError("pop failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PersistentSpoolCycle(benchmark::State& state) {
  fg::testing::TempDir dir("fg-bench-spool");
  auto spool = fg::components::cloudspooler::spool::NewPersistentSpool(1LL << 40, dir / "spool.db", nullptr);
  if (!spool) return state.SkipWithError(spool.error().Message().c_str());
  cycles(state, **spool);
}

void BM_InMemorySpoolCycle(benchmark::State& state) {
  auto spool = fg::components::cloudspooler::spool::NewInMemorySpool(1LL << 40, nullptr);
  cycles(state, *spool);
}

void BM_RawQueueCycle(benchmark::State& state) {
  fg::testing::TempDir dir("fg-bench-spool");
  fg::bench::RawQueue q(dir / "raw.db");
  if (!q.Ok()) return state.SkipWithError(("open: " + q.LastError()).c_str());
  const auto m = Message(state.range(1));
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (!q.Push(m.Topic, m.Payload)) return state.SkipWithError(("push: " + q.LastError()).c_str());
  }
  for (auto _ : state) {
    size_t size = 0;
    if (!q.Push(m.Topic, m.Payload) || !q.Pop(&size)) return state.SkipWithError(q.LastError().c_str());
    benchmark::DoNotOptimize(size);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PersistentSpoolCycle)->ArgNames({"waiting", "payload"})->ArgsProduct({{0, 1000}, {100, 8192}});
BENCHMARK(BM_RawQueueCycle)->ArgNames({"waiting", "payload"})->ArgsProduct({{0, 1000}, {100, 8192}});
BENCHMARK(BM_InMemorySpoolCycle)->ArgNames({"waiting", "payload"})->ArgsProduct({{0, 1000}, {100, 8192}});

}  // namespace

BENCHMARK_MAIN();
