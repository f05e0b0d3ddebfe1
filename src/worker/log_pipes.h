#pragma once
// The six per-level log pipes of a function process. The process writes plain text lines to one
// descriptor per level; the daemon reads the read ends and hands each line, escaped (kMaxLogLine),
// to the log appender of the function's log group as a record of the pipe's level. The read ends are non-blocking
// and are all served by one epoll pump thread for the whole daemon, not by a thread per pipe.
//
// Descriptors in the function process: TRACE 6, DEBUG 3, INFO 1, WARN 4, ERROR 2, FATAL 5.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/chan.h"
#include "commons/error.h"
#include "commons/fd.h"
#include "logging/logging.h"
#include "platform/platform.h"
#include "commons/error_aggregator.h"

namespace fg::group::model {
struct GroupConfig;
}

namespace fg::worker {

class LogPump;

// One end of a pipe. It is closed exactly once, by whichever closer comes first; later Close
// calls do nothing and report no failure.
class PipeFile {
 public:
  explicit PipeFile(int fd) : fd_(fd) {}
  ~PipeFile();
  PipeFile(const PipeFile&) = delete;
  PipeFile& operator=(const PipeFile&) = delete;

  Status Close();
  bool Closed() const;
  // The descriptor while open, else -1. Only for handing the end to a child being started.
  int Fd() const;

 private:
  friend class LogPump;
  friend class PipeReader;
  // Runs f(fd) under the end's lock (fd -1 once closed), so the descriptor cannot be closed and
  // its number reused while f works with it.
  template <class F>
  auto withFd(F&& f) const {
    std::lock_guard lk(mu_);
    return f(fd_.Get());
  }
  mutable std::mutex mu_;
  commons::UniqueFd fd_;
  // Set while the pump watches this end: detach takes it out of the pump's set before a close,
  // onClosed tells the pump that someone else closed it.
  std::function<void(int fd)> detach_;
  std::function<void()> onClosed_;
};

struct PipePair {
  std::shared_ptr<PipeFile> ReadFile;   // kept by the daemon
  std::shared_ptr<PipeFile> WriteFile;  // handed to the process
  // Closes the read end, then the write end, each when still open; gathers the failures.
  commons::ErrorAggregator Close() const;
};

struct LogPipesCreated {
  PipePair Trace, Debug, Info, Warn, Error, Fatal;

  // "_FG_LOG_FD_TRACE=6", "_FG_LOG_FD_DEBUG=3", "_FG_LOG_FD_INFO=1", "_FG_LOG_FD_WARN=4",
  // "_FG_LOG_FD_ERROR=2", "_FG_LOG_FD_FATAL=5", in this order.
  std::vector<std::string> GetVariableList() const;
  // Close of each pair, Trace to Fatal, the results joined.
  commons::ErrorAggregator Close() const;
  // The pairs in the order Trace, Debug, Info, Warn, Error, Fatal.
  std::vector<const PipePair*> Pairs() const;
  // The descriptors for a child, by child descriptor: 0 is -1 (the caller's choice), 1 INFO,
  // 2 ERROR, 3 DEBUG, 4 WARN, 5 FATAL, 6 TRACE write ends.
  std::vector<int> ChildFiles() const;
};

// Six pipes whose write ends belong to the user and group (blocking), read ends non-blocking,
// every descriptor close-on-exec; the owner is changed through the system-call module. Failure:
// "Unable to set up logging: %s"; no pipe stays open.
Result<LogPipesCreated> CreateLogPipes(uint32_t uid, uint32_t gid,
                                       platform::IPlatSyscall& sys = platform::GetPlatSyscallModule());

class PipeReader;

struct ReadingPipe {
  // The reader's one report of how its read end was closed (capacity 1).
  std::shared_ptr<commons::Chan<Status>> closeStatus;
  std::shared_ptr<PipeFile> pipe;
  std::shared_ptr<PipeReader> reader;
};

struct LogReading {
  ReadingPipe Trace, Debug, Info, Warn, Error, Fatal;
  LogPipesCreated LogPipes;
  // Never written; closed once the process is known to have ended.
  std::shared_ptr<commons::Chan<bool>> exitedStatus;
};


// Closes the daemon's copies of the write ends, Trace to Fatal, so that only the process holds
// them. When any close failed, the read ends are closed too and the last failure is returned.
Status CloseDaemonWriteCopy(const LogReading& reading);

// Call after the process has been destroyed (its exit collected by the reaper), or with a pid of
// 0 or less for a process that never started. Whatever the pipes already hold is still read and
// delivered, then every read end is closed. "Unable to stop logging: %s" with the first failing
// pipe's error, Trace to Fatal.
Status StopLogging(const LogReading& reading, int pid);

// The most a line's record shows. A line (without its line feed and a carriage return before
// it) is shown escaped as every text of a record is (commons::ShowUnquoted: controls, DEL,
// invalid UTF-8, C1, direction and invisible characters as escapes; printable text of any
// script, quote marks and backslashes as they are; tabs kept in a system component's line, where
// one parts the message from the fields). The bound applies to the escaped form: a line whose
// escaped form is longer shows as much of it as fits, never part of a character or an escape,
// and the mark " [<n> bytes of this line cut]" (n: the line's own bytes left out), together at
// most this long. The reader holds no more of a line than one byte past this, and only counts the
// rest.
inline constexpr size_t kMaxLogLine = 65535;

// The text from the brace of "TelemetryEvent {" to the end of the line, when the marker is in it
// with at least one byte after it (telemetry::IsTelemetryLogLine).
std::optional<std::string_view> IsTelemetryLogLine(std::string_view line);

// Whose pipes the telemetry lines come from: the agent files a user function's events under the
// function's own namespace, so that no function can speak for another or for the system.
struct TelemetrySource {
  std::string FunctionZrn;
  bool System = false;  // a system component of the daemon's own program
};

// Telemetry on the ERROR pipe, as the telemetry agent provides it: while `enabled` is empty or
// false no line is telemetry; a line `isTelemetryLine` recognises is handed to `accept`, with
// the pipes' source, instead of the appender.
struct LogTelemetry {
  std::function<bool()> enabled;
  std::function<Status(std::string_view event, const TelemetrySource& from)> accept;
  std::function<std::optional<std::string_view>(std::string_view)> isTelemetryLine = IsTelemetryLogLine;
  TelemetrySource from;
};

// The telemetry of one function's pipes.
inline LogTelemetry ForSource(LogTelemetry t, TelemetrySource from) {
  t.from = std::move(from);
  return t;
}

// Starts reading the six read ends into the appender, each line a record of its pipe's level;
// telemetry lines of the ERROR pipe go to the telemetry's acceptor, and its error for a line it
// refuses becomes a record "error parsing Telemetry: <error>" escaped as the logging layer
// escapes a message (one line, cut at 4 KiB), before the line's own record.
LogReading StartLogging(const LogPipesCreated& pipes, std::shared_ptr<logging::LogAppender> appender,
                        LogTelemetry telemetry = {});

// The appender cache of one worker factory: one appender per log group name, made on first use
// and kept (never closed) for the life of the cache.
class Nearlog {
 public:
  // Makes the appender of a log group (group configuration, log group name, component type).
  using AppenderMaker = std::function<Result<std::shared_ptr<logging::LogAppender>>(
      const group::model::GroupConfig& group, const std::string& name, const std::string& componentType)>;

  // A null maker makes none: every GetLogAppender then fails.
  explicit Nearlog(AppenderMaker maker = nullptr);

  // The cached appender of the name, or a new one; a failure caches nothing.
  Result<std::shared_ptr<logging::LogAppender>> GetLogAppender(const group::model::GroupConfig& group,
                                                               const std::string& name,
                                                               const std::string& componentType);

 private:
  AppenderMaker maker_;
  std::map<std::string, std::shared_ptr<logging::LogAppender>, std::less<>> logAppenderByGroup_;
  std::shared_mutex mu_;
};

}  // namespace fg::worker
