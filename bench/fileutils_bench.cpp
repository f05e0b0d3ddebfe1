// The deployment's file utilities beside the command-line tools doing the same work, in one run:
//   - a 1 GiB artifact over loopback HTTPS from the stand-in cloud's artifact host: the
//     multi-part download (20 MiB parts, each flushed to the disk before its trailer is
//     written, as a model is fetched), the whole-file download, and `curl -o` of the same URL;
//   - SHA-256 (base64) and MD5 (hex) of the downloaded file beside `sha256sum` and `md5sum`.
// Figures are bytes per second of the artifact; the file is in the page cache for the digests.
//
//   build/bench/bench_fileutils
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "deployment/transfer/transfer.h"
#include "fakes/artifact_host.h"
#include "fakes/test_ca.h"
#include "httpclient/httpclient.h"
#include "support/child_program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fu = fg::deployment::transfer;

constexpr uint64_t kSize = 1ull << 30;
constexpr uint64_t kPart = 20ull << 20;

// One host, one artifact and one working directory for the whole run.
struct World {
  fg::testing::TempDir tmp{"fg-bench-fileutils", {.parent = "/var/tmp"}};
  fg::fakes::TestCa ca{tmp.path()};
  fg::fakes::FakeArtifactHost host{ca};
  std::shared_ptr<fu::Utils> utils;
  std::string url;

  World() {
    auto content = std::make_shared<std::string>(kSize, '\0');
    uint64_t x = 88172645463325252ull;
    auto* words = reinterpret_cast<uint64_t*>(content->data());
    for (uint64_t i = 0; i < kSize / 8; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      words[i] = x;
    }
    host.Put("model", std::move(content));
    url = host.Url("model");
    auto tls = fg::httpclient::NewTlsConfig({.caFile = ca.CaFile()});
    if (!tls) throw std::runtime_error(tls.error().Message());
    utils = fu::NewFileUtils(fg::httpclient::GenerateHttpClient(*tls, 0s));
  }
  std::string Path(const std::string& name) const { return tmp / name; }
};

World& world() {
  static World w;
  return w;
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void DownloadMultiPart(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    std::filesystem::remove(w.Path("multi"));
    if (auto st = w.utils->DownloadFileMultiPart(w.tmp.path(), "multi", w.url, kSize, kPart); !st)
      state.SkipWithError(st.error().Message().c_str());
  }
  finish(state);
}
BENCHMARK(DownloadMultiPart)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void DownloadWholeFile(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    if (auto st = w.utils->DownloadFile(w.Path("whole"), w.url, 0644); !st)
      state.SkipWithError(st.error().Message().c_str());
  }
  finish(state);
}
BENCHMARK(DownloadWholeFile)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void CurlCommand(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto r = fg::testing::RunProgram({"curl", "-sS", "--http1.1", "--cacert", w.ca.CaFile(), "-o", w.Path("curl"), w.url},
                                     {}, 300s);
    if (r.status != 0) state.SkipWithError(("curl: " + r.out).c_str());
  }
  finish(state);
}
BENCHMARK(CurlCommand)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

template <bool kSha>
void Digest(benchmark::State& state) {
  auto& w = world();
  if (!std::filesystem::exists(w.Path("whole"))) (void)w.utils->DownloadFile(w.Path("whole"), w.url, 0644);
  for (auto _ : state) {
    auto d = kSha ? w.utils->CalculateSha256(w.Path("whole")) : w.utils->CalculateMD5(w.Path("whole"));
    if (!d) state.SkipWithError(d.error().Message().c_str());
    benchmark::DoNotOptimize(d);
  }
  finish(state);
}
BENCHMARK_TEMPLATE(Digest, true)->Name("Sha256")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Digest, false)->Name("Md5")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void DigestCommand(benchmark::State& state, const char* tool) {
  auto& w = world();
  if (!std::filesystem::exists(w.Path("whole"))) (void)w.utils->DownloadFile(w.Path("whole"), w.url, 0644);
  for (auto _ : state) {
    auto r = fg::testing::RunProgram({tool, w.Path("whole")}, {}, 300s);
    if (r.status != 0) state.SkipWithError(r.out.c_str());
  }
  finish(state);
}
BENCHMARK_CAPTURE(DigestCommand, Sha256sum, "sha256sum")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DigestCommand, Md5sum, "md5sum")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
