// 100 PutLogEvents through the log client (validation, JSON-RPC encode, signing, the HTTP
// client, the reply's decode) against the stand-in log service by its name, beside a raw
// libcurl loop POSTing the same 100 bodies on one connection to the same service. Both keep one
// connection: the figure is the client's cost per call over the bare transfer.
#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloudsdk/corelogs/corelogs.h"
#include "cloudsdk/logs/client.h"
#include "fakes/cloud.h"
#include "httpclient/httpclient.h"
#include "keyserver/loader.h"
#include "keyserver/tls.h"
#include "support/files.h"
#include "support/in_child.h"
#include "support/temp_dir.h"

namespace {

using namespace fg;
using namespace std::chrono_literals;

constexpr int kCalls = 100;
constexpr std::size_t kMessageBytes = 256;

// The bench enters a mount namespace of its own whose /etc/hosts names the stand-in's hosts, before
// the stand-in's threads start, so the client reaches the log service by the region's name.
struct HostsNamespace {
  testing::TempDir dir{"logs-bench-hosts"};
  HostsNamespace() {
    testing::WriteFile(dir / "hosts", "");
    if (auto failed = testing::EnterHostsNamespace(dir / "hosts"); !failed.empty()) throw std::runtime_error(failed);
  }
};

struct Setup {
  HostsNamespace ns;
  fakes::StandInCloud cloud;
  std::shared_ptr<cloudsdk::logs::SkylogsAPI> client;
  std::vector<std::string> bodies;  // the client's 100 bodies, on stream kCaptured
  int streams = 0;
  static constexpr const char* kCaptured = "s-000000";

  Setup() {
    testing::WriteFile(ns.dir / "hosts", cloud.HostsFile());
    auto loader = keyserver::NewSecurityObjectLoader();
    auto doc = keyserver::ConfigureFromNewSchema(cloud.CryptoConfigJson());
    if (!doc || !loader->SetConfiguration(cloud.Dir(), *doc)) throw std::runtime_error("key server");
    auto tls = keyserver::GenerateIvrelHttpTLSConfig(*loader);
    if (!tls) throw std::runtime_error(tls.error().Message());
    auto c = cloudsdk::corelogs::NewLogClient({.region = fakes::kDemoRegion,
                                               .tokenExchangeEndpoint = cloud.HttpEndpoint(),
                                               .http = httpclient::GenerateHttpClient(*tls, 10s)});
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

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The same bodies (the captured stream's name swapped for a new one's), unsigned, POSTed with
// one easy handle: one connection, kept alive.
void BM_RawCurlPost100(benchmark::State& state) {
  Setup& s = Shared();
  CURL* curl = curl_easy_init();
  const std::string url = "https://" + s.cloud.LogsHost() + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, s.cloud.Ca().CaFile().c_str());
  curl_easy_setopt(curl, CURLOPT_SSLCERT, s.cloud.Core().cert.c_str());
  curl_easy_setopt(curl, CURLOPT_SSLKEY, s.cloud.Core().key.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-zthn-json-1.1");
  headers = curl_slist_append(headers, "X-Zth-Target: Logs_20140328.PutLogEvents");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string stream = s.NewStream();
    std::vector<std::string> bodies = s.bodies;
    for (auto& b : bodies) b.replace(b.find(Setup::kCaptured), stream.size(), stream);
    state.ResumeTiming();
    for (const auto& b : bodies) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, b.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(b.size()));
      long status = 0;
      if (curl_easy_perform(curl) != CURLE_OK ||
          (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
        state.SkipWithError("raw POST failed");
        break;
      }
    }
  }
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_RawCurlPost100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
