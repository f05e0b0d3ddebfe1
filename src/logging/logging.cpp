#include "logging/logging.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "commons/quote.h"
#include "logging/log_writer.h"

namespace fg::logging {

namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"NOTSET", "TRACE", "DEBUG", "INFO",
                                                         "WARN",   "ERROR", "FATAL"};

// Loggers live for the whole process and may be used from static destructors and threads that
// outlive main, so the registry is never destroyed.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

struct Hooks {
  std::mutex mu;
  ExitHook exit;
  NowMillisFn now;
  // Read without the mutex on every record: the wall clock is the common case.
  std::atomic<bool> customNow{false};
};

Hooks& hooks() {
  static Hooks* h = new Hooks;
  return *h;
}

int64_t wallMillis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Every thread keeps the text buffer of its last record for the next one, so that a record
// costs no allocation; a buffer grown by a rare long record is let go.
constexpr size_t kKeptTextCapacity = 4096;
thread_local std::string tlText;

std::string takeText() {
  std::string s = std::move(tlText);
  s.clear();
  return s;
}

void keepText(std::string&& s) {
  if (s.capacity() <= kKeptTextCapacity && s.capacity() > tlText.capacity()) tlText = std::move(s);
}

}  // namespace

std::string_view LevelName(LogLevel l) {
  const auto i = static_cast<int>(l);
  if (i < 0 || i >= static_cast<int>(kLevelNames.size())) return "UNKNOWN";
  return kLevelNames[i];
}

int LevelDescriptor(LogLevel l) {
  switch (l) {
    case LogLevel::Info: return 1;
    case LogLevel::Error: return 2;
    case LogLevel::Debug: return 3;
    case LogLevel::Warn: return 4;
    case LogLevel::Fatal: return 5;
    case LogLevel::Trace: return 6;
    default: return -1;
  }
}

LogLevel LevelFromEnvValue(std::string_view v) {
  for (int i = 1; i < static_cast<int>(kLevelNames.size()); ++i)
    if (v == kLevelNames[i]) return static_cast<LogLevel>(i);
  return LogLevel::NotSet;
}

// ---- Logger -------------------------------------------------------------------------------

void Logger::Log(LogLevel l, std::string_view text) {
  if (!Enabled(l)) return;
  std::string out = takeText();
  try {
    AppendEncodedMessage(out, text, {});
  } catch (const std::exception& e) {
    try {
      out = fmt::format("fail to encode log message: {}. message: {}", e.what(),
                        commons::CutToLine(text, kMaxLogText / 2, kMaxLogText / 4, "the message"));
    } catch (...) {
      return;
    }
  }
  dispatch(l, std::move(out));
}

void Logger::LogFields(LogLevel l, std::string_view message, std::span<const Field> fields) {
  if (!Enabled(l)) return;
  std::string out = takeText();
  try {
    AppendEncodedMessage(out, message, fields);
  } catch (const std::exception& e) {
    try {
      std::string keys = "[";
      for (const Field& f : fields) {
        if (keys.size() > 1) keys += ' ';
        keys.append(f.key);
      }
      keys += ']';
      out = fmt::format("fail to encode log message: {}. message: {}. fields: {}", e.what(),
                        commons::CutToLine(message, kMaxLogText / 2, kMaxLogText / 4, "the message"),
                        commons::CutToLine(keys, kMinLogText, kMinLogText, "the keys"));
    } catch (...) {
      return;
    }
  }
  dispatch(l, std::move(out));
}

void Logger::dispatch(LogLevel l, std::string text) {
  LogRecordT record;
  try {
    record = CreateLogRecord(l, std::move(text), false);
  } catch (...) {
    return;
  }
  std::shared_lock lock(appenderMapMu_);
  for (auto& [name, appender] : appenders_) {
    // One failing appender must not keep the record from the others, nor fail the caller.
    try {
      appender->LogAppend(record);
    } catch (...) {
    }
  }
  lock.unlock();
  keepText(std::move(record.Message));
}

void Logger::Fatalv(std::string_view text) {
  Log(LogLevel::Fatal, text);
  Close();
  CallExitHook(1);
}

void Logger::FatalFields(std::string_view message, std::span<const Field> fields) {
  LogFields(LogLevel::Fatal, message, fields);
  Close();
  CallExitHook(1);
}

Status Logger::AddAppender(std::string_view name, std::shared_ptr<LogAppender> appender) {
  if (name.empty()) return Fail("logger name should not be empty");
  if (!appender) return Failf("unable to add appender {} because nil is given", name);
  std::unique_lock lock(appenderMapMu_);
  // An appender already registered under the name is replaced, not closed: its owner may still use it.
  auto it = appenders_.find(name);
  if (it != appenders_.end())
    it->second = std::move(appender);
  else
    appenders_.emplace(std::string(name), std::move(appender));
  return Ok();
}

std::shared_ptr<LogAppender> Logger::RemoveAppender(std::string_view name, const LogAppender* only) {
  std::unique_lock lock(appenderMapMu_);
  auto it = appenders_.find(name);
  if (it == appenders_.end() || (only && it->second.get() != only)) return nullptr;
  auto removed = std::move(it->second);
  appenders_.erase(it);
  return removed;
}

void Logger::Close() {
  std::unique_lock lock(appenderMapMu_);
  for (auto& [name, appender] : appenders_) {
    try {
      appender->Close();
    } catch (...) {
    }
  }
  appenders_.clear();
}

void Logger::Flush() {
  std::shared_lock lock(appenderMapMu_);
  for (auto& [name, appender] : appenders_) {
    try {
      appender->Flush();
    } catch (...) {
    }
  }
}

Status Logger::ReloadConfig(const AppenderConfig& config) {
  std::unique_lock lock(appenderMapMu_);
  std::vector<std::pair<std::string, fg::Error>> failures;
  for (auto& [name, appender] : appenders_) {
    Status st = appender->ReloadConfig(config);
    if (!st) failures.emplace_back(name, st.error());
  }
  if (failures.empty()) return Ok();
  std::string text = "failed to reload the following appenders, ";
  std::vector<fg::Error> group;
  group.reserve(failures.size());
  for (auto& [name, err] : failures) {
    text += fmt::format("[name: {}, error: {}] ", name, err.Message());
    group.push_back(err);
  }
  return Fail(fg::Error(std::move(text)).WithGroup(std::move(group)));
}

std::vector<std::string> Logger::AppenderNames() const {
  std::shared_lock lock(appenderMapMu_);
  std::vector<std::string> names;
  names.reserve(appenders_.size());
  for (const auto& [name, appender] : appenders_) names.push_back(name);
  return names;
}

// ---- Registry -----------------------------------------------------------------------------

Logger& GetLogger(std::string_view name) {
  Registry& r = registry();
  {
    std::shared_lock lock(r.mu);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return *it->second;
  }
  std::unique_lock lock(r.mu);
  // Another caller may have created it between the two locks.
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return *it->second;
  const char* env = std::getenv("LOG_LEVEL");
  auto logger = std::make_unique<Logger>(LevelFromEnvValue(env ? env : ""));
  Logger& ref = *logger;
  r.loggers.emplace(std::string(name), std::move(logger));
  return ref;
}

std::string GetLoggerNameFromFunctionZrnEnvVar(std::string_view def) {
  const char* v = std::getenv("MY_FUNCTION_ZRN");
  if (v && *v) return v;
  return std::string(def);
}

// ---- Hooks --------------------------------------------------------------------------------

ExitHook SetExitHook(ExitHook hook) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  ExitHook old = std::move(h.exit);
  h.exit = std::move(hook);
  return old;
}

void CallExitHook(int status) {
  ExitHook hook;
  {
    Hooks& h = hooks();
    std::lock_guard lock(h.mu);
    hook = h.exit;
  }
  // Records still queued for their files are written before anything can end the process.
  FlushLogFiles();
  if (hook) hook(status);
  // The default, and the end of any hook that returns: other threads may still run, so no
  // static destructors (_exit, not exit); queued records and buffered standard streams are
  // written out first.
  FlushLogFiles();
  std::fflush(nullptr);
  _exit(status);
}

NowMillisFn SetNowMillis(NowMillisFn fn) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  NowMillisFn old = std::move(h.now);
  h.now = std::move(fn);
  h.customNow.store(static_cast<bool>(h.now), std::memory_order_release);
  return old;
}

int64_t NowMillis() {
  Hooks& h = hooks();
  if (!h.customNow.load(std::memory_order_acquire)) return wallMillis();
  NowMillisFn fn;
  {
    std::lock_guard lock(h.mu);
    fn = h.now;
  }
  return fn ? fn() : wallMillis();
}

}  // namespace fg::logging
