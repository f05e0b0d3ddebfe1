// The MQTT codec on its hot path: encoding and decoding a PUBLISH of 100 B and 64 KiB at QoS 0
// and QoS 1, beside the floor of copying the same bytes once (which both must do at least).
// Decoding goes through the streaming decoder, the whole packet fed at once and, for the large
// payload, also in 4 KiB pieces as a socket would hand it over.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "mqtt/decoder.h"
#include "mqtt/packet.h"

namespace {

using namespace fg::mqtt;

Publish Message(int qos, size_t size) {
  return Publish{false, static_cast<uint8_t>(qos), false, "devices/edge-17/telemetry", qos ? uint16_t{42} : uint16_t{0},
                 std::string(size, 'p')};
}

void BM_Encode(benchmark::State& state) {
  Packet p = Message(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!EncodeTo(p, out)) state.SkipWithError("encode");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_Decode(benchmark::State& state) {
  auto bytes = *Encode(Message(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1))));
  size_t piece = state.range(2) ? static_cast<size_t>(state.range(2)) : bytes.size();
  Decoder d;
  for (auto _ : state) {
    std::string_view all = bytes;
    bool got = false;
    while (!all.empty()) {
      std::string_view in = all.substr(0, piece);
      all.remove_prefix(in.size());
      while (!in.empty()) {
        auto r = d.Feed(in);
        if (!r) {
          state.SkipWithError("decode");
          return;
        }
        if (*r) {
          got = true;
          benchmark::DoNotOptimize(std::get<Publish>(**r).payload.data());
        }
      }
    }
    if (!got) state.SkipWithError("no packet");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The floor: one copy of a packet's bytes into a fresh string.
void BM_CopyFloor(benchmark::State& state) {
  auto bytes = *Encode(Message(0, static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    std::string copy(bytes);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_Encode)->ArgNames({"qos", "payload"})->Args({0, 100})->Args({1, 100})->Args({0, 65536})->Args({1, 65536});
BENCHMARK(BM_Decode)
    ->ArgNames({"qos", "payload", "piece"})
    ->Args({0, 100, 0})
    ->Args({1, 100, 0})
    ->Args({0, 65536, 0})
    ->Args({1, 65536, 0})
    ->Args({1, 65536, 4096});
BENCHMARK(BM_CopyFloor)->ArgNames({"payload"})->Arg(100)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
