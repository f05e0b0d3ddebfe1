// Opening and parsing a 1 MB shared configuration file: the time, and the most heap the parse
// holds at once (every allocation of the program counted through the global operator new, the
// file's bytes included). Two files: profiles as people write them, and the densest lines there
// are ("a=b", four bytes and four tokens a line), the worst case per byte. Beside them, reading
// the same file into memory, the least any parser must do. Targets: under 1 s and under 20 MB.
//
//   build/bench/bench_cloudsdk_ini
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloudsdk/ini/ini.h"
#include "commons/file.h"

namespace {

std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void count(long long n) {
  const long long now = gLive.fetch_add(n, std::memory_order_relaxed) + n;
  long long peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count(static_cast<long long>(malloc_usable_size(p)));
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  count(-static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

constexpr std::size_t kFileBytes = 1000 * 1000;

// A temporary directory, removed with what it holds when the program ends.
struct TempDir {
  std::string path;
  std::vector<std::string> files;
  TempDir() {
    char tmpl[] = "/tmp/bench-ini-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    for (const auto& f : files) ::unlink(f.c_str());
    ::rmdir(path.c_str());
  }
};

// A file of at least kFileBytes made of the block, written once into the temporary directory.
std::string writeFile(const std::string& name, const std::function<std::string(int)>& block) {
  static TempDir dir;
  std::string text;
  for (int i = 0; text.size() < kFileBytes; ++i) text += block(i);
  const std::string path = dir.path + "/" + name;
  dir.files.push_back(path);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
    throw std::runtime_error("writing " + path + " failed");
  return path;
}

const std::string& profilesFile() {
  static const std::string path = writeFile("config", [](int i) {
    return fmt::format(
        "# deploy role of team {0}\n"
        "[profile team-{0}]\n"
        "region = eu-west-{1}\n"
        "role_zrn = zrn:zanth:iam::{2:012}:role/deploy-{0}\n"
        "source_profile = base\n"
        "role_session_name = pipeline-{0}\n"
        "duration_seconds = 3600\n"
        "tokenvend_regional_endpoints = regional\n\n",
        i, i % 3 + 1, 100000000 + i);
  });
  return path;
}

const std::string& denseFile() {
  static const std::string path = writeFile("dense", [](int) { return std::string("a=b\n"); });
  return path;
}

void Parse(benchmark::State& state, const std::string& path) {
  long long peak = 0;
  std::size_t sections = 0;
  for (auto _ : state) {
    const long long base = gLive.load();
    gPeak.store(base);
    auto got = fg::cloudsdk::ini::OpenFile(path);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    sections = got->container.size();
    benchmark::DoNotOptimize(got);
    peak = std::max(peak, gPeak.load() - base);
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["sections"] = static_cast<double>(sections);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}

void BM_IniOpenFileProfiles1MB(benchmark::State& state) { Parse(state, profilesFile()); }
void BM_IniOpenFileDenseLines1MB(benchmark::State& state) { Parse(state, denseFile()); }

// The floor: the same file's bytes read into memory.
void BM_ReadFile1MB(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = fg::commons::ReadRegularFile(profilesFile(), fg::cloudsdk::ini::kMaxFileBytes);
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_IniOpenFileProfiles1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IniOpenFileDenseLines1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
