#pragma once
// Named loggers with structured fields. A record below a logger's threshold costs one compare:
// fields are views into the caller's values and nothing is formatted or allocated for it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "commons/error.h"

namespace fg::logging {

enum class LogLevel : int { NotSet = 0, Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5, Fatal = 6 };

// "NOTSET", "TRACE", ... as written in a log line.
std::string_view LevelName(LogLevel l);
// The descriptor on which a function process writes each level (INFO 1, ERROR 2, DEBUG 3,
// WARN 4, FATAL 5, TRACE 6); -1 for NOTSET.
int LevelDescriptor(LogLevel l);
// The threshold a LOG_LEVEL value gives: exact, case-sensitive names; anything else is NotSet.
LogLevel LevelFromEnvValue(std::string_view v);

// One log record.
struct LogRecordT {
  LogLevel Severity = LogLevel::NotSet;
  std::string Message;
  int64_t Timestamp = 0;  // milliseconds since the epoch
  bool AppendNewLine = false;
};

LogRecordT CreateLogRecord(LogLevel level, std::string message, bool appendNewLine);
// "[<time>][<LEVEL>]-<message>" and a line feed when AppendNewLine.
std::string FormatLogBytes(const LogRecordT& r);
// As FormatLogBytes, appending to out.
void AppendLogBytes(std::string& out, const LogRecordT& r);
// An upper bound of the size of the text form of r.
size_t MaxLogBytesSize(const LogRecordT& r);
// The local-time RFC 3339 form used in log lines (milliseconds, trailing zeros dropped).
std::string FormatLogTime(int64_t unixMillis);

// A structured field. Values are views: a field lives only for the call it is passed to.
// Only the member that kind names holds the value; keeping the others in one union keeps a field
// small, since fields are built at the call site even for a record that is then suppressed.
struct Field {
  enum class Kind : uint8_t { Skip, String, Int, Uint, Bool, Duration, Time, Strings, Err, Encoded };
  constexpr Field() noexcept {}
  std::string_view key;
  Kind kind = Kind::Skip;
  union {
    std::string_view str{};
    int64_t i;
    uint64_t u;
    bool b;
    std::chrono::nanoseconds dur;
    std::chrono::system_clock::time_point time;
    std::span<const std::string> strs;
    const Error* err;
  };
};

inline Field String(std::string_view key, std::string_view v) {
  Field f; f.key = key; f.kind = Field::Kind::String; f.str = v; return f;
}
inline Field Int(std::string_view key, int64_t v) {
  Field f; f.key = key; f.kind = Field::Kind::Int; f.i = v; return f;
}
inline Field Uint(std::string_view key, uint64_t v) {
  Field f; f.key = key; f.kind = Field::Kind::Uint; f.u = v; return f;
}
inline Field Bool(std::string_view key, bool v) {
  Field f; f.key = key; f.kind = Field::Kind::Bool; f.b = v; return f;
}
inline Field Duration(std::string_view key, std::chrono::nanoseconds v) {
  Field f; f.key = key; f.kind = Field::Kind::Duration; f.dur = v; return f;
}
inline Field Time(std::string_view key, std::chrono::system_clock::time_point v) {
  Field f; f.key = key; f.kind = Field::Kind::Time; f.time = v; return f;
}
inline Field Strings(std::string_view key, std::span<const std::string> v) {
  Field f; f.key = key; f.kind = Field::Kind::Strings; f.strs = v; return f;
}
// Members already encoded by EncodeFields, written as they are (nothing when empty): fields
// that several records share are encoded once and copied into each.
inline Field Encoded(std::string_view members) {
  Field f; f.kind = Field::Kind::Encoded; f.str = members; return f;
}
// A general error field: its message, plus "<key>Verbose" and "<key>Causes" members when the
// error has a detailed form or groups several errors.
inline Field Err(std::string_view key, const Error& e) {
  Field f; f.key = key; f.kind = Field::Kind::Err; f.err = &e; return f;
}
inline Field Err(const Error& e) { return Err("error", e); }
// A text field holding the error's message; an absent error writes nothing.
inline Field NamedErrorString(std::string_view key, const Error* e) {
  if (!e) return Field{};
  return String(key, e->Message());
}
inline Field NamedErrorString(std::string_view key, const Error& e) { return String(key, e.Message()); }
inline Field NamedErrorString(std::string_view key, const std::optional<Error>& e) {
  return NamedErrorString(key, e ? &*e : nullptr);
}

// What one record shows of the texts it carries, whoever chose them: its message and each text of
// its fields (a string, an error's texts, each entry of a list) shows at most kMaxLogText bytes;
// a longer one is shown on one line by the cutter (commons::CutToLine: its start and its end,
// escaped, with the count of what was cut between them). Once a record's text nears
// kMaxLogRecord bytes, each further text shows at most kMinLogText, and a list stops once it has
// taken the room of one text. So no record holds more than a few KiB, in a file or in the cloud
// upload, however long what a caller sent. Every text, the message too, is escaped whatever its
// length: a field's text as a JSON string that also escapes DEL and the characters the cutter
// escapes (C1 controls, direction controls, line and paragraph separators, invisible format
// characters; commons::JsonEscapes::LogLine), the message as the cutter shows it (controls as
// \n \t \xNN \uNNNN, invalid UTF-8 bytes as \xNN, quote marks and backslashes kept). So no text
// can split a record, forge one or hide or reorder part of a line. A text that needs no escape
// and fits in the bound is written as it is.
inline constexpr std::size_t kMaxLogText = 4096;
inline constexpr std::size_t kMaxLogRecord = 8192;
inline constexpr std::size_t kMinLogText = 256;

// The encoded text of a message and its fields: the message, then (when any field writes
// something) a tab and the fields as one JSON object, then a line feed.
std::string EncodeMessage(std::string_view message, std::span<const Field> fields);
// As EncodeMessage, appending to out.
void AppendEncodedMessage(std::string& out, std::string_view message, std::span<const Field> fields);
// The members fields write inside the braces of EncodeMessage's object, for Encoded.
std::string EncodeFields(std::span<const Field> fields);

namespace detail {
// Applies a format; a format the arguments do not fit (only possible with fmt::runtime) gives
// the format text followed by the formatting error instead of throwing, so logging never fails.
std::string FormatSafely(fmt::string_view format, fmt::format_args args) noexcept;
}  // namespace detail

// One logging rule of the deployed group: where the records of a component go, from which
// level on, and how much space they may take.
struct LogRule {
  std::string Type;       // the storage: "FileSystem" or the cloud log service
  std::string Component;  // whose records: "FerngateSystem", "Lumo", ...
  LogLevel Level = LogLevel::NotSet;
  int64_t Space = 0;  // bytes; 0 when the rule gives none
  bool operator==(const LogRule&) const = default;
};

// What appenders are reconfigured with, in this package's own terms. The package that knows the
// deployed group (group/logconfig) translates the group into it, so that logging stays below
// the group model.
struct AppenderConfig {
  std::string FerngateRoot;
  std::string WriteDirectory;
  std::string FgHTTPEndpoint;  // "host:port"
  std::string Region;
  bool FIPSMode = false;
  std::string CoreThingZrn;
  std::vector<LogRule> Rules;  // the group's logging rules, in the group's order
  // What the cloud upload names its log groups and streams after, and what the local files of
  // user functions are kept for.
  std::string GroupZrn;
  std::string GroupRegion;
  std::vector<std::string> UserFunctionZrns;  // in the group's order
  bool operator==(const AppenderConfig&) const = default;
};

class LogAppender {
 public:
  virtual ~LogAppender() = default;
  virtual void Close() = 0;
  virtual void Flush() = 0;
  // Asks for the records appended so far to go out soon and returns without waiting for them,
  // for a caller that must not wait on where they go (the reader of every process's log pipes,
  // at the end of one process's output). The default does nothing: the records of most
  // appenders reach their files in a moment by themselves.
  virtual void RequestFlush() {}
  virtual void LogAppend(const LogRecordT& record) = 0;
  virtual Status ReloadConfig(const AppenderConfig& config) = 0;
};

class Logger {
 public:
  explicit Logger(LogLevel threshold) : threshold_(threshold) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  LogLevel Threshold() const { return threshold_; }
  bool Enabled(LogLevel l) const { return l >= threshold_; }

  // Format-string records ("{}" placeholders).
  template <class... A> void Info(fmt::format_string<A...> f, A&&... a) { logf(LogLevel::Info, f, std::forward<A>(a)...); }
  template <class... A> void Warn(fmt::format_string<A...> f, A&&... a) { logf(LogLevel::Warn, f, std::forward<A>(a)...); }
  template <class... A> void Error(fmt::format_string<A...> f, A&&... a) { logf(LogLevel::Error, f, std::forward<A>(a)...); }
  template <class... A> [[noreturn]] void Fatal(fmt::format_string<A...> f, A&&... a) {
    Fatalv(detail::FormatSafely(f, fmt::make_format_args(a...)));
  }
  // Never produces a record, whatever the threshold.
  template <class... A> void Debug(fmt::format_string<A...>, A&&...) {}

  // Field-style records.
  template <class... F> void Debugf(std::string_view m, const F&... f) { logFields(LogLevel::Debug, m, f...); }
  template <class... F> void Infof(std::string_view m, const F&... f) { logFields(LogLevel::Info, m, f...); }
  template <class... F> void Warnf(std::string_view m, const F&... f) { logFields(LogLevel::Warn, m, f...); }
  template <class... F> void Errorf(std::string_view m, const F&... f) { logFields(LogLevel::Error, m, f...); }
  template <class... F> [[noreturn]] void Fatalf(std::string_view m, const F&... f) {
    const Field fs[] = {Field{}, f...};
    FatalFields(m, std::span<const Field>(fs + 1, sizeof...(F)));
  }
  // Never produces a record, whatever the threshold.
  template <class... F> void Tracef(std::string_view, const F&...) {}

  // Non-template entry points.
  void Log(LogLevel l, std::string_view text);  // format-string style, text already formatted
  void LogFields(LogLevel l, std::string_view message, std::span<const Field> fields);
  [[noreturn]] void Fatalv(std::string_view text);
  [[noreturn]] void FatalFields(std::string_view message, std::span<const Field> fields);

  Status AddAppender(std::string_view name, std::shared_ptr<LogAppender> appender);
  // Takes the appender registered under name out of the logger without closing it; when only is
  // given, only that very appender is taken out. Returns what was removed (null when nothing).
  std::shared_ptr<LogAppender> RemoveAppender(std::string_view name, const LogAppender* only = nullptr);
  void Close();
  void Flush();
  Status ReloadConfig(const AppenderConfig& config);
  // Names of the appenders now registered.
  std::vector<std::string> AppenderNames() const;

 private:
  template <class... A> void logf(LogLevel l, fmt::format_string<A...> f, A&&... a) {
    if (!Enabled(l)) return;
    Log(l, detail::FormatSafely(f, fmt::make_format_args(a...)));
  }
  template <class... F> void logFields(LogLevel l, std::string_view m, const F&... f) {
    if (!Enabled(l)) return;
    const Field fs[] = {Field{}, f...};
    LogFields(l, m, std::span<const Field>(fs + 1, sizeof...(F)));
  }
  void dispatch(LogLevel l, std::string text);

  const LogLevel threshold_;
  mutable std::shared_mutex appenderMapMu_;
  std::map<std::string, std::shared_ptr<LogAppender>, std::less<>> appenders_;
};

// The process-wide logger of that name; created on first use with the threshold of LOG_LEVEL.
Logger& GetLogger(std::string_view name);
// MY_FUNCTION_ZRN when set and not empty, else the default.
std::string GetLoggerNameFromFunctionZrnEnvVar(std::string_view def);

// What Fatal calls after closing the logger. The default flushes and ends the process with
// _exit(status); tests replace it (see tests/support) so that Fatal throws instead.
using ExitHook = std::function<void(int status)>;
// Installs hook (null restores the default) and returns the hook it replaces.
ExitHook SetExitHook(ExitHook hook);
[[noreturn]] void CallExitHook(int status);

// The clock that stamps records (milliseconds since the epoch); replaceable in tests.
using NowMillisFn = std::function<int64_t()>;
// Installs fn (null restores the wall clock) and returns the clock it replaces.
NowMillisFn SetNowMillis(NowMillisFn fn);
int64_t NowMillis();

}  // namespace fg::logging
