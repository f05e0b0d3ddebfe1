#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/file_appender.h"
#include "logging/test_env.h"
#include "support/waiting.h"

namespace fg::logging {
namespace {

namespace fs = std::filesystem;
using test::FreshLoggerName;
using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using ::testing::HasSubstr;

std::shared_ptr<FileLogAppender> OpenAppender(const std::string& path, const std::vector<RotatingFileOption>& options = {}) {
  auto a = NewFileLogAppender(path, options);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Message());
  return a ? *a : nullptr;
}

TEST(FileLogAppender, WritesTheTextFormOfEachRecord) {
  ScopedEnv tz("TZ", "XST-1");
  TempDir dir;
  auto appender = OpenAppender(dir / "runtime.log");
  appender->LogAppend({LogLevel::Info, "Starting file sync.\t{\"n\": 1}\n", 1614834367089, false});
  appender->LogAppend({LogLevel::Warn, "raw line", 1614834367000, true});
  appender->Flush();
  EXPECT_TRUE(appender->ReloadConfig(test::AnyConfig()));
  appender->Close();
  EXPECT_EQ(ReadFile(dir / "runtime.log"),
            "[2021-03-04T06:06:07.089+01:00][INFO]-Starting file sync.\t{\"n\": 1}\n"
            "[2021-03-04T06:06:07+01:00][WARN]-raw line\n");
}

TEST(FileLogAppender, OpeningErrorsAreTheRotatingFilesOwn) {
  TempDir dir;
  auto a = NewFileLogAppender(dir / "bad name.log");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "the provided log file name is invalid, should match: ^[\\w-]+\\.log$");
}

TEST(FileLogAppender, FailedWriteIsReportedOnStandardOutput) {
  TempDir dir;
  auto appender = OpenAppender(dir / "closed.log");
  appender->Close();
  ::testing::internal::CaptureStdout();
  appender->LogAppend({LogLevel::Info, "lost\n", 0, false});
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "error writing formatted string\n");
}

// Reads every line of the current file and its backups; checks no file is over the limit.
std::vector<std::string> AllLines(const fs::path& dir, uintmax_t limit) {
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_LE(fs::file_size(e.path()), limit) << e.path();
    const std::string text = ReadFile(e.path());
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "cut line in " << e.path();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

struct Seen {
  int thread, seq;
};

std::optional<Seen> ParseRecord(const std::string& line) {
  const size_t at = line.find("][INFO]-record\t{\"t\": ");
  if (at == std::string::npos) return std::nullopt;
  Seen s{};
  if (std::sscanf(line.c_str() + at, "][INFO]-record\t{\"t\": %d, \"n\": %d}", &s.thread, &s.seq) != 2) return std::nullopt;
  return s;
}

void WriteConcurrently(Logger& log, int threads, int perThread) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&log, t, perThread] {
      for (int n = 0; n < perThread; ++n) log.Infof("record", Int("t", t), Int("n", n));
    });
  for (auto& t : ts) t.join();
}

TEST(FileLogAppenderConcurrency, NoRecordIsLostAndNoFileIsOverTheLimit) {
  constexpr int kThreads = 8, kPerThread = 500;
  constexpr int64_t kLimit = 2048;
  TempDir dir;
  Logger& log = GetLogger(FreshLoggerName("busy"));
  ASSERT_TRUE(log.AddAppender("FILE", OpenAppender(dir / "busy.log", {MaxBytes(kLimit), MaxBackupCount(100000)})));
  WriteConcurrently(log, kThreads, kPerThread);
  log.Close();

  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kPerThread, 0));
  const auto lines = AllLines(dir.path(), kLimit);
  for (const auto& line : lines) {
    auto s = ParseRecord(line);
    ASSERT_TRUE(s && s->thread >= 0 && s->thread < kThreads && s->seq >= 0 && s->seq < kPerThread) << line;
    ++seen[s->thread][s->seq];
  }
  EXPECT_EQ(lines.size(), size_t{kThreads * kPerThread});
  for (int t = 0; t < kThreads; ++t)
    for (int n = 0; n < kPerThread; ++n) ASSERT_EQ(seen[t][n], 1) << "t=" << t << " n=" << n;
  // Roughly 60 bytes a line: many rotations happened.
  EXPECT_GT(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 50);
}

TEST(FileLogAppenderConcurrency, BackupCountIsKept) {
  constexpr int kThreads = 8, kPerThread = 300, kBackups = 4;
  constexpr int64_t kLimit = 1024;
  TempDir dir;
  Logger& log = GetLogger(FreshLoggerName("pruned"));
  ASSERT_TRUE(log.AddAppender("FILE", OpenAppender(dir / "pruned.log", {MaxBytes(kLimit), MaxBackupCount(kBackups)})));
  WriteConcurrently(log, kThreads, kPerThread);
  log.Close();  // also waits for the deletions still pending

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), size_t{kBackups + 1});
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return IsBackupName(n, "pruned.log"); }),
            kBackups);
  for (const auto& line : AllLines(dir.path(), kLimit)) EXPECT_TRUE(ParseRecord(line)) << line;
}

// Records are handed to the log writer; a Flush returns only once every record its own thread
// appended before it is in the file, whatever the other threads are appending meanwhile.
TEST(FileLogAppenderConcurrency, FlushWaitsForTheRecordsAppendedBeforeIt) {
  constexpr int kThreads = 8, kPerThread = 300;
  TempDir dir;
  const std::string path = dir / "flushed.log";
  Logger& log = GetLogger(FreshLoggerName("flushed"));
  auto appender = OpenAppender(path, {MaxBytes(1 << 30), MaxBackupCount(1)});
  ASSERT_TRUE(log.AddAppender("FILE", appender));
  std::vector<std::string> missing(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) {
        log.Infof("record", Int("t", t), Int("n", n));
        if (n % 100 != 99) continue;
        log.Flush();
        const std::string want = fmt::format("][INFO]-record\t{{\"t\": {}, \"n\": {}}}\n", t, n);
        if (ReadFile(path).find(want) == std::string::npos) missing[t] += want;
      }
    });
  for (auto& t : ts) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(missing[t], "") << "thread " << t;
  appender->Flush();
  EXPECT_EQ(AllLines(dir.path(), 1 << 30).size(), size_t{kThreads * kPerThread});
  log.Close();
}

// Fatal ends the process: the records other loggers' files still hold queued are written
// before the exit hook runs, the Fatal record itself by the closing of its own logger.
TEST(FileLogAppenderConcurrency, QueuedRecordsAreInTheirFilesWhenTheExitHookRuns) {
  constexpr int kThreads = 4, kPerThread = 500;
  TempDir dir;
  Logger& busy = GetLogger(FreshLoggerName("busy-at-exit"));
  Logger& fatal = GetLogger(FreshLoggerName("fatal-at-exit"));
  ASSERT_TRUE(busy.AddAppender("FILE", OpenAppender(dir / "busy.log", {MaxBytes(1 << 30), MaxBackupCount(1)})));
  ASSERT_TRUE(fatal.AddAppender("FILE", OpenAppender(dir / "fatal.log")));
  WriteConcurrently(busy, kThreads, kPerThread);

  struct Exited {
    std::string busyText, fatalText;
  };
  ExitHook old = SetExitHook([&](int) {
    throw Exited{ReadFile(dir / "busy.log"), ReadFile(dir / "fatal.log")};
  });
  std::optional<Exited> seen;
  try {
    fatal.Fatalf("cannot continue", Int("code", 7));
  } catch (const Exited& e) {
    seen = e;
  }
  SetExitHook(std::move(old));
  ASSERT_TRUE(seen);
  EXPECT_EQ(std::count(seen->busyText.begin(), seen->busyText.end(), '\n'), kThreads * kPerThread);
  EXPECT_THAT(seen->fatalText, HasSubstr("][FATAL]-cannot continue\t{\"code\": 7}\n"));
  busy.Close();
}

TEST(FileLogAppender, FatalInAChildEndsItWithStatusOneAndTheRecordOnDisk) {
  TempDir dir;
  const std::string path = dir / "fatal.log";
  const std::string name = FreshLoggerName("child");
  std::fflush(nullptr);  // the child's exit writes out stdio buffers: keep ours from appearing twice
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    ::alarm(30);  // a hung child ends instead of holding the test
    Logger& log = GetLogger(name);
    auto appender = NewFileLogAppender(path);
    if (!appender || !log.AddAppender("FILE", *appender)) ::_exit(3);
    log.Fatalf("cannot continue", String("reason", "test"), Int("code", 7));
    ::_exit(4);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string text = ReadFile(path);
  EXPECT_THAT(text, HasSubstr("][FATAL]-cannot continue\t{\"reason\": \"test\", \"code\": 7}\n"));
  EXPECT_TRUE(text.starts_with("["));
}

// The daemon forks children; a Fatal in one closes the file appender it inherited, whose
// background worker did not come along.
TEST(FileLogAppender, FatalInAChildClosesAnInheritedRotatingFile) {
  TempDir dir;
  const std::string path = dir / "inherited.log";
  Logger& log = GetLogger(FreshLoggerName("inherited"));
  auto appender = OpenAppender(path, {MaxBytes(4096), MaxBackupCount(1)});
  ASSERT_TRUE(log.AddAppender("FILE", appender));
  const std::string filler(3000, 'x');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(appender->File().Write(filler));  // two rotations
  // The first backup is deleted in the background; once it is gone the worker is idle.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto countBackups = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      n += IsBackupName(e.path().filename().string(), "inherited.log");
    return n;
  };
  while (countBackups() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(countBackups(), 1);
  // The child's Fatal takes the file's locks, which the worker holds between its turns and only
  // there: fork once it (and every other thread) waits for work, or the child may inherit them
  // held by a thread that does not come along.
  while (!fg::testing::OtherThreadsSleep() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(fg::testing::OtherThreadsSleep());

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    ::alarm(30);
    log.Fatal("child gives up: {}", "inherited");
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(ReadFile(path), HasSubstr("][FATAL]-child gives up: inherited\n"));

  // The parent's file is still open and its worker still its own.
  ASSERT_TRUE(appender->File().Write("parent\n"));
  log.Close();
  EXPECT_TRUE(ReadFile(path).ends_with("parent\n"));
}

}  // namespace
}  // namespace fg::logging
