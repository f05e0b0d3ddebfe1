// The cost of a log record: below the threshold (one compare, nothing built), written through the
// file appender (encode, text form, hand-off to the log writer; from one thread and from eight
// at once, in real time, so that the writer's pace bounds the figure once its buffer is full),
// and, as the floor, a bare write(2) of the same line.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "logging/file_appender.h"
#include "logging/logging.h"

namespace {

using namespace fg::logging;

const std::string kZrn = "zrn:fg:function:us-west-2:150987654321:function:spool:1";

// A logger created now, under the given LOG_LEVEL.
Logger& FreshLogger(const char* name, const char* level) {
  ::setenv("LOG_LEVEL", level, 1);
  Logger& l = GetLogger(name);
  ::unsetenv("LOG_LEVEL");
  return l;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fg-logbench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void BM_SuppressedRecord(benchmark::State& state) {
  Logger& log = FreshLogger("bench-suppressed", "ERROR");
  int64_t n = 0;
  for (auto _ : state) {
    log.Infof("worker started", String("zrn", kZrn), Int("pid", ++n), Bool("pinned", true));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SuppressedRecord);

void BM_SuppressedFormatRecord(benchmark::State& state) {
  Logger& log = FreshLogger("bench-suppressed-format", "ERROR");
  int64_t n = 0;
  for (auto _ : state) {
    log.Info("worker started: {} pid {}", kZrn, ++n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SuppressedFormatRecord);

void BM_RecordToFileAppender(benchmark::State& state) {
  TempDir dir;
  Logger& log = FreshLogger("bench-file", "INFO");
  // Default 10 MiB files; few backups keep the disk use bounded. Rotations are part of the cost.
  auto appender = NewFileLogAppender(dir / "bench.log", {MaxBackupCount(2)});
  if (!appender || !log.AddAppender("FILE", *appender)) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  int64_t n = 0;
  for (auto _ : state) log.Infof("worker started", String("zrn", kZrn), Int("pid", ++n), Bool("pinned", true));
  log.Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordToFileAppender);

// Several threads log into one file at once, as the request threads of the daemon do.
void BM_RecordsFromThreadsToOneFile(benchmark::State& state) {
  static TempDir* dir = nullptr;
  static std::shared_ptr<FileLogAppender> appender;
  static Logger& log = FreshLogger("bench-file-threads", "INFO");
  if (state.thread_index() == 0) {
    dir = new TempDir;
    auto a = NewFileLogAppender(*dir / "threads.log", {MaxBackupCount(2)});
    if (a) {
      appender = *a;
      (void)log.AddAppender("FILE", appender);
    }
  }
  int64_t n = 0;
  for (auto _ : state) log.Infof("worker started", String("zrn", kZrn), Int("pid", ++n), Bool("pinned", true));
  if (state.thread_index() == 0) {
    log.Close();
    appender.reset();
    delete dir;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordsFromThreadsToOneFile)->Threads(1)->Threads(8)->UseRealTime();

void BM_RawWriteOfTheSameLine(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir / "raw.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  const Field fields[] = {String("zrn", kZrn), Int("pid", 4711), Bool("pinned", true)};
  const std::string line =
      FormatLogBytes(CreateLogRecord(LogLevel::Info, EncodeMessage("worker started", fields), false));
  int64_t size = 0;
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      break;
    }
    // Start over at the same size the file appender rotates at.
    if ((size += static_cast<int64_t>(line.size())) > 10485760) {
      (void)::ftruncate(fd, 0);
      size = 0;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteOfTheSameLine);

}  // namespace

BENCHMARK_MAIN();
