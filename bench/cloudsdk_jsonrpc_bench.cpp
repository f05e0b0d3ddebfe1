// The JSON-RPC encode of a 10,000-event PutLogEvents (the log upload's largest request) beside
// nlohmann::json's dump of the same document, built beforehand: the peer's figure is the
// writing alone, ours the walk of the shape's descriptors and the writing.
//
// A 1.4 MB output that grows by doubling costs fresh pages on every step while the C library
// hands large blocks out as separate mappings, which it does until a first large free raises its
// threshold: a figure then depends on what ran before in the process. Ours sizes its output once;
// the peer cannot. With --warm-heap the program first keeps large blocks on the heap (mallopt),
// which takes the allocator out of both figures and leaves the writing itself.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloudsdk/logs/shapes.h"
#include "cloudsdk/protocol/jsonrpc.h"
#include "cloudsdk/protocol/jsonutil.h"

namespace {

using fg::cloudsdk::logs::InputLogEvent;
using fg::cloudsdk::logs::PutLogEventsInput;

constexpr int kEvents = 10000;

// A log line as the log upload formats one: a time, a level, a logger and a message with the
// odd character that needs escaping.
std::string line(int i) {
  return fmt::format(R"([2026-12-15T23:31:{:02}.{:03}Z][INFO]-worker.cpp:{} "function" started: id=fn-{} path=/functions/x\y)",
                     i % 60, i % 1000, 100 + i % 50, i);
}

const PutLogEventsInput& input() {
  static const PutLogEventsInput in = [] {
    PutLogEventsInput v;
    v.SetLogGroupName("/zanth/ferngate/Lumo/demo-1/150987654321/Hello").SetLogStreamName("2026/12/15/fgcore/thing-1").SetSequenceToken("49590338271490256608559692538361571095921575989136588898");
    std::vector<std::optional<InputLogEvent>> events;
    events.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) events.push_back(InputLogEvent().SetMessage(line(i)).SetTimestamp(1765841460000 + i));
    v.SetLogEvents(std::move(events));
    return v;
  }();
  return in;
}

const nlohmann::json& document() {
  static const nlohmann::json doc = [] {
    const PutLogEventsInput& in = input();
    nlohmann::json events = nlohmann::json::array();
    for (const auto& e : *in.LogEvents) events.push_back({{"message", *e->Message}, {"timestamp", *e->Timestamp}});
    nlohmann::json d = nlohmann::json::object();
    d["logEvents"] = std::move(events);
    d["logGroupName"] = *in.LogGroupName;
    d["logStreamName"] = *in.LogStreamName;
    d["sequenceToken"] = *in.SequenceToken;
    return d;
  }();
  return doc;
}

void BM_JsonRpcEncodePutLogEvents(benchmark::State& state) {
  const PutLogEventsInput& in = input();
  size_t bytes = 0;
  for (auto _ : state) {
    auto built = fg::cloudsdk::protocol::jsonrpc::Build(&PutLogEventsInput::Shape(), &in, "Logs_20140328", "1.1",
                                                       "PutLogEvents");
    if (!built || !built->body) {
      state.SkipWithError("encode failed");
      return;
    }
    bytes = built->body->size();
    benchmark::DoNotOptimize(built->body->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonRpcEncodePutLogEvents)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpPutLogEvents(benchmark::State& state) {
  const nlohmann::json& doc = document();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NlohmannDumpPutLogEvents)->Unit(benchmark::kMillisecond);

}  // namespace


int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--warm-heap") {
      mallopt(M_MMAP_THRESHOLD, 64 << 20);
      mallopt(M_TRIM_THRESHOLD, 256 << 20);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
