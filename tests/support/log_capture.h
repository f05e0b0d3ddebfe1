#pragma once
// Log capture for tests: an appender that keeps every record, and a scope that installs it on a
// named logger and makes Fatal throw FatalCalled instead of ending the test program.
//
// Loggers are process-wide and never removed, and their threshold comes from LOG_LEVEL when the
// logger is first created (normally unset in tests, which lets every level through). LogCapture
// therefore adds its appender to GetLogger(name) and takes exactly that appender out again when
// it goes out of scope, leaving the logger as it found it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.h"

namespace fg::testing {

// Writes each record's line to a descriptor, as it would reach a log file: so that a child
// process's log reaches its parent through a pipe.
class FdAppender final : public logging::LogAppender {
 public:
  explicit FdAppender(int fd) : fd_(fd) {}
  void Close() override {}
  void Flush() override {}
  void LogAppend(const logging::LogRecordT& record) override;
  Status ReloadConfig(const logging::AppenderConfig&) override { return Ok(); }

 private:
  int fd_;
};

// Keeps every record it is given; safe to use from many threads.
class CaptureAppender : public logging::LogAppender {
 public:
  void Close() override;
  void Flush() override {}
  void LogAppend(const logging::LogRecordT& record) override;
  Status ReloadConfig(const logging::AppenderConfig&) override { return Ok(); }

  std::vector<logging::LogRecordT> Records() const;
  // The text form of each record, as a log file would hold it.
  std::vector<std::string> Lines() const;
  // Each record's encoded text (message, then the fields object if any) without the final line feed.
  std::vector<std::string> Messages() const;
  // Messages of the records at one level.
  std::vector<std::string> Messages(logging::LogLevel level) const;
  // True when some record's encoded text contains needle.
  bool Contains(std::string_view needle) const;
  // Records whose encoded text contains needle.
  size_t Count(std::string_view needle) const;
  // The message (the text before its fields) that most records share, and their number: what
  // a flood of one line has left.
  std::pair<std::string, size_t> MostRepeated() const;
  // Waits until some record's encoded text contains needle; false when the time runs out first.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until pred holds for the records so far.
  bool WaitUntil(const std::function<bool(const std::vector<logging::LogRecordT>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Clear();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<logging::LogRecordT> records_;
  bool closed_ = false;
};

// Thrown by Fatal and Fatalf while a FatalThrows (or LogCapture) scope is active.
class FatalCalled : public std::exception {
 public:
  explicit FatalCalled(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "Fatal called"; }

 private:
  int status_;
};

// While alive, the logging exit hook throws FatalCalled; the previous hook is restored after.
// Fatal still logs and closes its logger first. A Fatal on another thread throws there.
class FatalThrows {
 public:
  FatalThrows();
  ~FatalThrows();
  FatalThrows(const FatalThrows&) = delete;
  FatalThrows& operator=(const FatalThrows&) = delete;
  // How many times Fatal reached the exit hook in this scope.
  int Calls() const;

 private:
  logging::ExitHook previous_;
  std::shared_ptr<std::atomic<int>> calls_;
};

// Captures the records of the named logger for the life of the object.
class LogCapture {
 public:
  // An empty appenderName picks a name of its own ("TEST_CAPTURE-<n>").
  explicit LogCapture(std::string_view loggerName, std::string appenderName = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  logging::Logger& logger() const { return logger_; }
  CaptureAppender& appender() const { return *appender_; }
  std::vector<std::string> Messages() const { return appender_->Messages(); }
  std::vector<std::string> Lines() const { return appender_->Lines(); }
  bool Contains(std::string_view needle) const { return appender_->Contains(needle); }
  size_t Count(std::string_view needle) const { return appender_->Count(needle); }
  // Fatal calls (of any logger) that reached this capture's exit hook; an inner capture's hook
  // takes them while it lives.
  int FatalCalls() const { return fatal_.Calls(); }

 private:
  logging::Logger& logger_;
  std::string appenderName_;
  std::shared_ptr<CaptureAppender> appender_;
  FatalThrows fatal_;
};

// Runs `refuse` `times` times and checks the records of log that hold needle: there is one, and
// no more than a line a caller can repeat at will may leave (the default logging::RepeatLimiter:
// ten a window, then one carrying the count held back, for each window the runs took). Returns
// how many the runs added.
size_t ExpectRepeatsHeldBack(const LogCapture& log, std::string_view needle, int times,
                             const std::function<void()>& refuse);

// What makes a captured record's encoded text (text, then a tab and its fields object, as
// CaptureAppender::Messages gives it) unfit for a log line, as PeerTextFault judges it, or makes
// it show nothing of sent: the start of sent as the cutter shows it must be in the record's text
// or in one of its fields' strings as JSON reads them. Empty when it is fit.
std::string LogLineFault(std::string_view encoded, std::size_t max, std::string_view sent);

// A fixture for tests that check what a package logs: CaptureLogger(name) starts a capture that
// ends with the test.
class LoggingTest : public ::testing::Test {
 protected:
  LogCapture& CaptureLogger(std::string_view loggerName);
  // Newest first, so each capture restores the exit hook the one before it found.
  void TearDown() override {
    while (!captures_.empty()) captures_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<LogCapture>> captures_;
};

}  // namespace fg::testing
