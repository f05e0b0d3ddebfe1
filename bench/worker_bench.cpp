// Log lines per second through a function's log pipe (the epoll pump: non-blocking reads, line
// cutting, one copy per line, a record handed to the appender), next to the floor: the same lines
// through a raw pipe read by a blocking reader that only counts line feeds.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "worker/log_pipes.h"

namespace {

using namespace fg;

constexpr int kBatch = 20000;
const std::string kLine =
    "2024-05-01T10:00:00Z handler invoked for request 0b6c1f1e-5a3b-4c55-9f0e-2d5f4e1a7c90 ok\n";

// Counts records; wakes the benchmark when a batch is complete.
class CountingAppender final : public logging::LogAppender {
 public:
  void Close() override {}
  void Flush() override {}
  Status ReloadConfig(const logging::AppenderConfig&) override { return Ok(); }
  void LogAppend(const logging::LogRecordT& r) override {
    benchmark::DoNotOptimize(r.Message.data());
    if (count_.fetch_add(1, std::memory_order_relaxed) + 1 == target_.load(std::memory_order_relaxed)) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
  }
  void Expect(int64_t n) { target_.store(count_.load() + n); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_.load() >= target_.load(); });
  }

 private:
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> target_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Writes a batch of lines in pipe-sized chunks, as a chatty function would.
void writeBatch(int fd) {
  std::string chunk;
  for (int i = 0; i < 64; ++i) chunk += kLine;
  const int perChunk = 64;
  for (int done = 0; done < kBatch; done += perChunk) {
    const size_t lines = static_cast<size_t>(std::min(perChunk, kBatch - done));
    std::string_view data(chunk.data(), lines * kLine.size());
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
}

void BM_LogPipeLines(benchmark::State& state) {
  auto pipes = worker::CreateLogPipes(::getuid(), ::getgid());
  if (!pipes) {
    state.SkipWithError(pipes.error().Message().c_str());
    return;
  }
  auto appender = std::make_shared<CountingAppender>();
  auto reading = worker::StartLogging(*pipes, appender);
  const int fd = pipes->Info.WriteFile->Fd();
  for (auto _ : state) {
    appender->Expect(kBatch);
    std::thread writer([fd] { writeBatch(fd); });
    appender->Wait();
    writer.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kLine.size()));
  (void)worker::StopLogging(reading, -1);
  (void)pipes->Close();
}
BENCHMARK(BM_LogPipeLines)->UseRealTime();

void BM_RawPipeLines(benchmark::State& state) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    std::thread writer([fd = p[1]] { writeBatch(fd); });
    int64_t lines = 0;
    while (lines < kBatch) {
      const ssize_t n = ::read(p[0], buf.data(), buf.size());
      if (n <= 0) break;
      for (const char* c = buf.data(); (c = static_cast<const char*>(std::memchr(c, '\n', buf.data() + n - c)));
           ++c) {
        ++lines;
      }
    }
    writer.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kLine.size()));
  ::close(p[0]);
  ::close(p[1]);
}
BENCHMARK(BM_RawPipeLines)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
