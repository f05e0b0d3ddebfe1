// The pipe log appender on real descriptors: a forked child has pipes placed on its descriptors
// 1 to 6, logs through the appender, and the parent reads what each pipe received.
#include "logging/pipe_appender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "worker/log_pipes.h"

namespace fg::logging {
namespace {

// Runs body in a child whose descriptors 1..6 are the given write ends (-1 leaves it closed;
// index 0 unused) and returns the child's exit status, or -1. The child ends after 30 s at the
// latest.
int runWithLogDescriptors(const std::array<int, 7>& writeEnds, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::alarm(30);
    // Out of the way first: a pipe end may itself sit on one of 1..6.
    std::array<int, 7> high{};
    for (int i = 1; i <= 6; ++i) high[i] = writeEnds[i] < 0 ? -1 : ::fcntl(writeEnds[i], F_DUPFD_CLOEXEC, 100);
    for (int i = 1; i <= 6; ++i) {
      if (high[i] < 0) {
        ::close(i);
      } else if (::dup2(high[i], i) < 0) {
        ::_exit(90);
      }
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Pipes {
  std::array<int, 7> r{-1, -1, -1, -1, -1, -1, -1}, w{-1, -1, -1, -1, -1, -1, -1};
  Pipes() {
    for (int i = 1; i <= 6; ++i) {
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      r[i] = fds[0];
      w[i] = fds[1];
    }
  }
  ~Pipes() {
    for (int i = 1; i <= 6; ++i) closeBoth(i);
  }
  void closeBoth(int i) {
    if (r[i] >= 0) ::close(r[i]);
    if (w[i] >= 0) ::close(w[i]);
    r[i] = w[i] = -1;
  }
  // Everything each pipe received, by descriptor, once the writers are gone.
  std::map<int, std::string> drain() {
    std::map<int, std::string> out;
    for (int i = 1; i <= 6; ++i) {
      if (w[i] >= 0) ::close(w[i]);
      w[i] = -1;
      if (r[i] < 0) continue;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(r[i], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out[i].append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

LogRecordT rec(LogLevel l, std::string m) { return LogRecordT{l, std::move(m), 0, false}; }

TEST(PipeLogAppender, EachLevelReachesItsDescriptorAlone) {
  const struct {
    LogLevel level;
    int fd;
  } cases[] = {{LogLevel::Info, 1},  {LogLevel::Error, 2}, {LogLevel::Debug, 3},
               {LogLevel::Warn, 4},  {LogLevel::Fatal, 5}, {LogLevel::Trace, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(LevelName(c.level));
    Pipes p;
    ASSERT_EQ(runWithLogDescriptors(p.w, [&] {
                auto a = NewPipeLogAppender();
                a->LogAppend(rec(c.level, "one line\n"));
                a->LogAppend(rec(LogLevel::NotSet, "never\n"));
                a->LogAppend(rec(c.level, "no line feed added"));
                return 0;
              }),
              0);
    EXPECT_EQ(p.drain(), (std::map<int, std::string>{{c.fd, "one line\nno line feed added"}}));
  }
}

TEST(PipeLogAppender, AClosedDescriptorLosesOnlyItsLevel) {
  Pipes p;
  p.closeBoth(6);
  ASSERT_EQ(runWithLogDescriptors(p.w, [] {
              auto a = NewPipeLogAppender();
              for (int l = 1; l <= 6; ++l) a->LogAppend(rec(static_cast<LogLevel>(l), std::string(LevelName(static_cast<LogLevel>(l))) + "\n"));
              a->Flush();
              a->Close();
              return a->ReloadConfig(AppenderConfig{.Region = "x"}) ? 0 : 1;
            }),
            0);
  EXPECT_EQ(p.drain(), (std::map<int, std::string>{
                           {1, "INFO\n"}, {2, "ERROR\n"}, {3, "DEBUG\n"}, {4, "WARN\n"}, {5, "FATAL\n"}}));
}

TEST(PipeLogAppender, LoggerRecordsReachThePipesWithoutTimeOrLevel) {
  Pipes p;
  ASSERT_EQ(runWithLogDescriptors(p.w, [] {
              Logger lg(LogLevel::Debug);
              if (!lg.AddAppender(kPipeLogAppenderName, NewPipeLogAppender())) return 1;
              lg.Warnf("low disk", Int("free", 3));
              lg.Info("started {}", "shadow");
              return 0;
            }),
            0);
  EXPECT_EQ(p.drain(), (std::map<int, std::string>{{1, "started shadow\n"}, {4, "low disk\t{\"free\": 3}\n"}}));
}

// The daemon's side of the same pipes: its reader stamps each line with a time and the pipe's
// level, so the line in its log file carries exactly one of each; the tab before the fields of a
// system component's record stays.
TEST(PipeLogAppender, TheDaemonsLogLineCarriesOneTimeAndLevel) {
  auto pipes = worker::CreateLogPipes(::getuid(), ::getgid());
  ASSERT_TRUE(pipes) << pipes.error().Message();
  auto capture = std::make_shared<testing::CaptureAppender>();
  auto reading =
      worker::StartLogging(*pipes, capture, worker::ForSource({}, {.FunctionZrn = "shadow", .System = true}));
  const std::vector<int> child = pipes->ChildFiles();
  std::array<int, 7> w{};
  for (int i = 0; i < 7; ++i) w[i] = child[i];
  ASSERT_EQ(runWithLogDescriptors(w, [] {
              Logger lg(LogLevel::Debug);
              (void)lg.AddAppender(kPipeLogAppenderName, NewPipeLogAppender());
              lg.Errorf("lost the connection", String("peer", "daemon"));
              lg.Debugf("tick");
              return 0;
            }),
            0);
  ASSERT_TRUE(worker::CloseDaemonWriteCopy(reading));
  ASSERT_TRUE(worker::StopLogging(reading, -1));
  std::vector<std::string> lines = capture->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The two pipes are read in no fixed order.
  if (lines[0].find("][DEBUG]-") == std::string::npos) std::swap(lines[0], lines[1]);
  const std::string want[] = {"][DEBUG]-tick\n", "][ERROR]-lost the connection\t{\"peer\": \"daemon\"}\n"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_EQ(lines[i].front(), '[');
    EXPECT_EQ(lines[i].find(want[i]) + want[i].size(), lines[i].size());
    EXPECT_EQ(lines[i].find("]["), lines[i].rfind("]["));  // one time, one level
  }
}

TEST(EnsureLogDescriptors, OpensDevNullOnlyOnTheClosedOnes) {
  Pipes p;
  p.closeBoth(3);
  p.closeBoth(5);
  ASSERT_EQ(runWithLogDescriptors(p.w, [] {
              if (!EnsureLogDescriptors()) return 1;
              char target[64];
              for (int fd = 1; fd <= 6; ++fd) {
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
                if (n < 0) return 10 + fd;
                const bool null = std::string(target, static_cast<size_t>(n)) == "/dev/null";
                if (null != (fd == 3 || fd == 5)) return 20 + fd;
              }
              // The next file the process opens no longer lands on a log descriptor.
              const int next = ::open("/dev/zero", O_RDONLY);
              if (next >= 1 && next <= 6) return 30;
              auto a = NewPipeLogAppender();
              a->LogAppend(rec(LogLevel::Debug, "into /dev/null\n"));
              a->LogAppend(rec(LogLevel::Warn, "kept\n"));
              return 0;
            }),
            0);
  EXPECT_EQ(p.drain(), (std::map<int, std::string>{{4, "kept\n"}}));
}

}  // namespace
}  // namespace fg::logging
