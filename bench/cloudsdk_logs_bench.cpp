// 100 PutLogEvents through the log client (validation, JSON-RPC encode, signing, the HTTP
// client, the reply's decode) against the stand-in log service by its name, beside a raw
// libcurl loop POSTing the same 100 bodies on one connection to the same service. Both keep one
// connection: the figure is the client's cost per call over the bare transfer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloudsdk/corelogs/corelogs.h"
#include "cloudsdk/logs/client.h"
#include "fakes/cloud.h"
#include "standin_logs.h"

namespace {

using namespace fg;
using namespace std::chrono_literals;

constexpr int kCalls = 100;
constexpr std::size_t kMessageBytes = 256;

struct Setup {
  // Entered before the stand-in starts, so the client reaches the log service by the region's name.
  bench::HostsNamespace ns{"logs-bench-hosts"};
  fakes::StandInCloud cloud;
  std::shared_ptr<cloudsdk::logs::SkylogsAPI> client;
  std::vector<std::string> bodies;  // the client's 100 bodies, on stream kCaptured
  int streams = 0;
  static constexpr const char* kCaptured = "s-000000";

  Setup() {
    ns.Name(cloud);
    auto c = cloudsdk::corelogs::NewLogClient({.region = fakes::kDemoRegion,
                                               .tokenExchangeEndpoint = cloud.HttpEndpoint(),
                                               .http = bench::CoreHttpClient(cloud, 10s)});
    if (!c) throw std::runtime_error(c.error().Message());
    client = *c;
    if (client->CreateLogGroup(cloudsdk::logs::CreateLogGroupInput().SetLogGroupName("g")).Err)
      throw std::runtime_error("CreateLogGroup");
    const std::string s = NewStream();
    const auto before = cloud.Logs().Received().size();
    if (!PutAll(s)) throw std::runtime_error("PutLogEvents");
    const auto got = cloud.Logs().Received();
    for (auto i = before; i < got.size(); ++i) bodies.push_back(got[i].body);
  }

  // A new stream (names of one length, so the bodies keep theirs).
  std::string NewStream() {
    std::string name = fmt::format("s-{:06}", streams++);
    if (client->CreateLogStream(cloudsdk::logs::CreateLogStreamInput().SetLogGroupName("g").SetLogStreamName(name)).Err)
      throw std::runtime_error("CreateLogStream");
    return name;
  }

  bool PutAll(const std::string& stream) {
    std::optional<std::string> token;
    for (int i = 0; i < kCalls; ++i) {
      cloudsdk::logs::PutLogEventsInput in;
      in.SetLogGroupName("g").SetLogStreamName(stream).SetLogEvents(
          {cloudsdk::logs::InputLogEvent()
               .SetMessage(fmt::format("{:06} {}", i, std::string(kMessageBytes - 7, 'x')))
               .SetTimestamp(1700000000000 + i)});
      if (token) in.SetSequenceToken(*token);
      auto out = client->PutLogEvents(in);
      if (out.Err) return false;
      token = out.Output->NextSequenceToken;
    }
    return true;
  }
};

Setup& Shared() {
  static auto* s = new Setup();
  return *s;
}

void BM_PutLogEvents100(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string stream = s.NewStream();
    state.ResumeTiming();
    if (!s.PutAll(stream)) state.SkipWithError("PutLogEvents failed");
  }
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PutLogEvents100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bodies (the captured stream's name swapped for a new one's), unsigned, POSTed with
// one easy handle: one connection, kept alive.
void BM_RawCurlPost100(benchmark::State& state) {
  Setup& s = Shared();
  bench::RawLogsPost raw(s.cloud, {"Content-Type: application/x-zthn-json-1.1", "X-Zth-Target: Logs_20140328.PutLogEvents"});
  for (auto _ : state) {
    state.PauseTiming();
    const std::string stream = s.NewStream();
    std::vector<std::string> bodies = s.bodies;
    for (auto& b : bodies) b.replace(b.find(Setup::kCaptured), stream.size(), stream);
    state.ResumeTiming();
    for (const auto& b : bodies) {
      if (raw.Post(b) != 200) {
        state.SkipWithError("raw POST failed");
        break;
      }
    }
  }
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RawCurlPost100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
