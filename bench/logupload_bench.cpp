// Cloud log upload throughput from hand-off to acknowledgement: 40 requests of 1,000 events
// (100-byte messages, 4 MB counted in all) handed to the cloud pusher, which packs them into
// five uploads near the 1 MiB limit, signs and sends them to the stand-in log service by the
// region's name; the clock stops when the drain has every upload acknowledged. Beside it, a raw
// libcurl loop POSTs the very batches the pusher sent (as signed, the stream name swapped for a
// new one of the same length) on one kept-alive connection. The pusher runs with its send tick
// at 0 (the pipeline's own cost) and at the default 200 ms (the pacing it keeps per group).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloudsdk/logs/client.h"
#include "fakes/cloud.h"
#include "group/model/model.h"
#include "httpclient/httpclient.h"
#include "logupload/cloud/names.h"
#include "logupload/cloud/pusher.h"
#include "standin_logs.h"

namespace {

using namespace fg;
using namespace std::chrono_literals;
namespace logs = cloudsdk::logs;
namespace storage = logupload::storage;

constexpr int kRequests = 40;
constexpr int kEventsPerRequest = 1000;
constexpr std::size_t kMessageBytes = 100;
constexpr const char* kGroup = "/zanth/ferngate/FerngateSystem/runtime";
constexpr int64_t kFirstDay = 1797379200000;  // 2026-12-16 00:00:00 UTC
constexpr int64_t kDay = 86400000;

struct Setup {
  bench::HostsNamespace ns{"logupload-bench-hosts"};
  fakes::StandInCloud cloud;
  std::shared_ptr<const httpclient::HttpClient> http;
  std::shared_ptr<logs::SkylogsAPI> client;
  storage::NearlogConfig config;
  int64_t day = kFirstDay;
  // The signed PutLogEvents of one pusher round, as the service received them.
  std::vector<fakes::LogRequest> sent;
  std::string sentStream;

  Setup() {
    ns.Name(cloud);
    http = bench::CoreHttpClient(cloud, 30s);
    auto group = std::make_shared<group::model::GroupConfig>();
    group->Zrn = "zrn:zanth:ferngate:eu-north-1:150987654321:/ferngate/groups/group-1/versions/v-1";
    group->Region = fakes::kDemoRegion;
    group->GroupDefinitions.LoggingConfig.Content = std::vector<group::model::LoggingConfigDefinition>{
        {.Type = "ZANTHSkylog", .Component = "FerngateSystem", .Level = logging::LogLevel::Info}};
    ExecutionConfig e;
    e.FgHTTPEndpoint = cloud.HttpEndpoint();
    e.GroupConfig = group;
    e.CoreThingZrn = "zrn:zanth:ivrel:eu-north-1:150987654321:thing/core1";
    config = storage::NewNearlogConfig(std::move(e));
    auto c = logupload::cloud::CoreLogClientMaker(http)({.config = config.Config, .region = fakes::kDemoRegion});
    if (!c) throw std::runtime_error(c.error().Message());
    client = *c;
    if (client->CreateLogGroup(logs::CreateLogGroupInput().SetLogGroupName(kGroup)).Err)
      throw std::runtime_error("CreateLogGroup");
  }

  // The next day's stream, made before the clock runs (names of one length).
  std::string NextStream() {
    day += kDay;
    const std::string name = logupload::cloud::CalculateLogStreamName(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(day)), "150987654321", "group-1", "core1");
    if (client->CreateLogStream(logs::CreateLogStreamInput().SetLogGroupName(kGroup).SetLogStreamName(name)).Err)
      throw std::runtime_error("CreateLogStream");
    return name;
  }

  std::vector<storage::Request> Requests() const {
    std::vector<storage::Request> out;
    for (int r = 0; r < kRequests; ++r) {
      auto in = std::make_shared<logs::PutLogEventsInput>();
      std::vector<std::optional<logs::InputLogEvent>> events;
      events.reserve(kEventsPerRequest);
      for (int i = 0; i < kEventsPerRequest; ++i) {
        events.push_back(logs::InputLogEvent()
                             .SetMessage(fmt::format("{:06} {}", r * kEventsPerRequest + i, std::string(kMessageBytes - 7, 'x')))
                             .SetTimestamp(day + r * kEventsPerRequest + i));
      }
      in->SetLogEvents(std::move(events)).SetLogGroupName("FerngateSystem/runtime");
      out.push_back({in, fmt::format("req-{}", r)});
    }
    return out;
  }
};

Setup& Shared() {
  static auto* s = new Setup();
  return *s;
}

void BM_PusherUpload(benchmark::State& state) {
  Setup& s = Shared();
  const int64_t* day = &s.day;
  auto made = logupload::cloud::NewCloudPusher(
      s.config, {.makeClient = logupload::cloud::CoreLogClientMaker(s.http),
                 .utcNow = [day] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(*day)); },
                 .sendInterval = std::chrono::milliseconds(state.range(0)),
                 // The figure is throughput: the backlog holds every request instead of dropping.
                 .backlogBytes = int64_t{1} << 32});
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  auto pusher = *made;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string stream = s.NextStream();
    auto requests = s.Requests();
    auto results = std::make_shared<commons::Chan<storage::LogResult>>(kRequests);
    const std::size_t before = s.cloud.Logs().Received().size();
    state.ResumeTiming();
    for (auto& r : requests) pusher->Log("FerngateSystem", std::move(r), results);
    const Status drained = pusher->Drain(std::chrono::steady_clock::now() + 120s);
    state.PauseTiming();
    std::string failed = drained ? std::string() : drained.error().Message();
    for (int i = 0; i < kRequests && failed.empty(); ++i) {
      auto r = results->TryRecv();
      if (!r) failed = "a request was not acknowledged";
      if (r && r->Err) failed = r->Err->Message().substr(0, 300);
    }
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    if (s.sent.empty()) {
      const auto got = s.cloud.Logs().Received();
      for (auto i = before; i < got.size(); ++i) s.sent.push_back(got[i]);
      s.sentStream = stream;
    }
    state.ResumeTiming();
  }
  state.counters["uploads"] = static_cast<double>(s.sent.size());
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRequests * kEventsPerRequest * (kMessageBytes + 26) / 1e6,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PusherUpload)->Arg(0)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawCurlSameBatches(benchmark::State& state) {
  Setup& s = Shared();
  if (s.sent.empty()) {
    state.SkipWithError("no batches captured: run BM_PusherUpload first");
    return;
  }
  std::vector<std::string> headers;
  for (const auto& [n, v] : s.sent.front().headers) {
    if (fakes::IsHeader(n, "Host") || fakes::IsHeader(n, "Content-Length") || fakes::IsHeader(n, "Connection")) continue;
    headers.push_back(n + ": " + v);
  }
  headers.push_back("Expect:");  // no wait for a 100 Continue the service never sends
  bench::RawLogsPost raw(s.cloud, headers);
  std::string failed;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string stream = s.NextStream();
    std::vector<std::string> bodies;
    for (const auto& r : s.sent) {
      std::string b = r.body;
      for (std::size_t at = b.find(s.sentStream); at != std::string::npos; at = b.find(s.sentStream, at))
        b.replace(at, stream.size(), stream);
      bodies.push_back(std::move(b));
    }
    state.ResumeTiming();
    for (const auto& b : bodies) {
      if (const long status = raw.Post(b); status != 200) {
        failed = fmt::format("raw POST failed with {}", status);
        break;
      }
    }
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRequests * kEventsPerRequest * (kMessageBytes + 26) / 1e6,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawCurlSameBatches)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
