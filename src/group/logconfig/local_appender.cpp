/*
 * Turns a component type and a log group name into a file path and hands out appenders that share
 * one open file per path. Making an appender resolves the path, works out the component's rule and
 * asks sharedFile, which either applies the rule to the file already open or opens a new one
 * behind the log writer. A record then passes the file's level check and is queued. The map of
 * open files holds weak references, so the appenders alone keep a file open. One mutex guards that
 * map and each appender has another for its own pointer.
 */
#include "group/logconfig/local_appender.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "group/model/model.h"
#include "logging/log_writer.h"
#include "logging/rotator.h"

namespace fg::group::logconfig {
using namespace fg::logging;
namespace fs = std::filesystem;

namespace {

// Takes the type off at most twice, once at the very front and once after a slash: "Lumo/Lumo/a"
// becomes "/Lumo/a" and then "/a". The slash left in front is the caller's to remove.
std::string_view dropPrefix(std::string_view name, std::string_view type) {
  if (name.starts_with(type)) name.remove_prefix(type.size());
  if (name.starts_with("/") && name.substr(1).starts_with(type)) name.remove_prefix(1 + type.size());
  return name;
}

// No space (a component without a rule writes nothing) keeps the default, should a later group
// give the component a rule.
int64_t bytesPerFile(int64_t spaceBytes) {
  if (spaceBytes <= 0) spaceBytes = kDefaultLogSpaceBytes;
  // The live file and its 4 backups make 5 equal shares: the default 26214400 bytes give 5242880
  // each, 128 KiB gives 26214. The floor of 1 keeps the limit above zero for a space under 5
  // bytes.
  return std::max<int64_t>(spaceBytes / (kLocalLogBackups + 1), 1);
}

// One log file of the process, shared by every appender that writes to it. Its records reach
// the file through the process's log writer; the last appender to let go closes it.
class localLogFile {
 public:
  // The raw pointer has to be taken before file is moved from. Members are initialised in the
  // order of their declaration, so rotating_ must stay declared ahead of file_.
  localLogFile(std::unique_ptr<RotatingFile> file, const LocalLogRule& rule)
      : rotating_(file.get()), file_(NewQueuedLogFile(std::move(file))) {
    Apply(rule);
  }
  // Closed here, not when the writer lets go of its last reference.
  ~localLogFile() { (void)file_->Close(); }

  void Apply(const LocalLogRule& rule) {
    rotating_->SetMaxBytesPerFile(bytesPerFile(rule.spaceBytes));
    level_.store(static_cast<int>(rule.level));
    // Stored last: when a file goes from unstored to stored, a thread that sees store_ true also
    // finds the new level in place.
    store_.store(rule.store);
  }
  bool Admits(LogLevel level) const { return store_.load() && static_cast<int>(level) >= level_.load(); }
  QueuedLogFile& File() { return *file_; }

 private:
  RotatingFile* const rotating_;  // owned by file_
  const std::shared_ptr<QueuedLogFile> file_;
  std::atomic<bool> store_{false};
  std::atomic<int> level_{0};
};

// Held while a file is opened too, so that two appenders made at once for one path can't each open
// it.
std::mutex gFilesMu;
std::map<std::string, std::weak_ptr<localLogFile>, std::less<>> gFiles;  // by path

// keepEarlier: a file opened here leaves alone what an earlier rule with larger files wrote.
Result<std::shared_ptr<localLogFile>> sharedFile(const std::string& path, const LocalLogRule& rule, bool keepEarlier) {
  std::lock_guard lock(gFilesMu);
  std::erase_if(gFiles, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = gFiles.find(path); it != gFiles.end()) {
    // The last appender may let go after the sweep above, so an entry found here can still have
    // expired; a new file is opened then.
    if (auto f = it->second.lock()) {
      // A file already open takes the new rule only; keepEarlier has no effect on it.
      f->Apply(rule);
      return f;
    }
  }
  // The rotating file itself buffers nothing; the smallest buffer setting keeps any size limit
  // acceptable.
  const int64_t perFile = bytesPerFile(rule.spaceBytes);
  auto file = NewRotatingFile(path, {MaxBytes(perFile), MaxBackupCount(kLocalLogBackups), BufferSize(1),
                                     KeepEarlierFilesOver(keepEarlier ? perFile : 0)});
  // A failed open leaves no new entry behind, so the next call for this path tries again.
  if (!file) return Fail(file.error());
  auto f = std::make_shared<localLogFile>(std::move(*file), rule);
  gFiles[path] = f;
  return f;
}

// One log group's hold on a shared file. Each call works on its own copy of the pointer, so a
// Close on another thread can't destroy the file in the middle of an append. After Close the other
// calls do nothing, and ReloadConfig still reports success.
class localAppender final : public LocalLogAppender {
 public:
  localAppender(std::string componentType, std::shared_ptr<localLogFile> file)
      : componentType_(std::move(componentType)), file_(std::move(file)) {}

  // Writes out the file's queued records and lets go of it; it closes when its last appender has.
  void Close() override {
    std::shared_ptr<localLogFile> f;
    {
      std::lock_guard lock(mu_);
      f = std::move(file_);
    }
    // Flushed with mu_ already released, so other calls on this appender don't wait for the file.
    if (f) f->File().Flush();
  }
  void Flush() override {
    if (auto f = file()) f->File().Flush();
  }
  void LogAppend(const LogRecordT& record) override {
    auto f = file();
    if (!f || !f->Admits(record.Severity)) return;
    if (!f->File().Append(record)) std::fputs("error writing formatted string\n", stdout);
  }
  void AppendFormatted(LogLevel level, std::string_view text) override {
    auto f = file();
    if (!f || !f->Admits(level)) return;
    if (!f->File().AppendText(text)) std::fputs("error writing formatted string\n", stdout);
  }
  // Only the rules of config are used; the path stays as it was made. Without a matching rule
  // store becomes false, and the file takes nothing until a later rule covers the component.
  Status ReloadConfig(const AppenderConfig& config) override {
    if (auto f = file()) f->Apply(LocalLogRuleFor(config.Rules, componentType_));
    return Ok();
  }

 private:
  std::shared_ptr<localLogFile> file() const {
    std::lock_guard lock(mu_);
    return file_;
  }

  const std::string componentType_;
  mutable std::mutex mu_;
  std::shared_ptr<localLogFile> file_;  // null once closed
};

}  // namespace

LocalLogRule LocalLogRuleFor(std::span<const LogRule> rules, std::string_view componentType) {
  LocalLogRule out;
  for (const auto& rule : rules) {
    if (rule.Type != group::model::kFileSystem || rule.Component != componentType) continue;
    const int64_t space = rule.Space > 0 ? rule.Space : kDefaultLogSpaceBytes;
    // The first match is taken whole, so the starting values of out never enter the minimum and
    // maximum below.
    if (!out.store) {
      out = {true, rule.Level, space};
      continue;
    }
    out.level = std::min(out.level, rule.Level);
    out.spaceBytes = std::max(out.spaceBytes, space);
  }
  return out;
}

LocalLogRule LocalLogRuleFor(const group::model::GroupConfig* group, std::string_view componentType) {
  return LocalLogRuleFor(LogRulesOf(group), componentType);
}

Result<std::string> LogFilePath(std::string_view writeDirectory, std::string_view componentType,
                                std::string_view logGroupName) {
  // Cleaned before the type is dropped, so that "./Lumo/a" shows its type in front.
  const std::string cleaned = fs::path(std::string(logGroupName)).lexically_normal().generic_string();
  fs::path root = fs::path(std::string(writeDirectory)) / "var" / "log";
  std::string_view rest;
  if (componentType == kUserComponentType) {
    root /= "user";
    rest = dropPrefix(cleaned, kUserComponentType);
  } else if (componentType == kSystemComponentType) {
    root /= "system";
    rest = dropPrefix(cleaned, kSystemComponentType);
  } else {
    return Fail(Error(fmt::format("invalid component type found while creating rotating log file, componentType: {}",
                             componentType)));
  }
  while (rest.starts_with("/")) rest.remove_prefix(1);
  const fs::path rel = fs::path(std::string(rest)).lexically_normal();
  // Dropping the type can bring ".." to the front: "Lumo../x" leaves "../x", which is refused
  // here. In a normalised relative path ".." can only lead, so testing the first element is
  // enough. A name that is nothing but the type ends up empty and is refused too.
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") {
    return Fail(Error(fmt::format("invalid log group name: {}", logGroupName)));
  }
  std::string path = (root / rel).string();
  if (!path.ends_with(".log")) path += ".log";
  return path;
}

Result<std::shared_ptr<LogAppender>> NewLocalInternalAppender(const ExecutionConfig& config,
                                                              std::string_view componentType, std::string_view name) {
  auto a = NewLocalLogAppender(config, componentType, name);
  if (!a) return Fail(a.error());
  return std::shared_ptr<LogAppender>(std::move(*a));
}

Result<std::shared_ptr<LocalLogAppender>> NewLocalLogAppender(const ExecutionConfig& config,
                                                              std::string_view componentType, std::string_view name) {
  // With the type put in front, "a" and "Lumo/a" both lead to the same user file, since dropPrefix
  // removes it twice.
  auto path = LogFilePath(config.WriteDirectory, componentType, fmt::format("{}/{}", componentType, name));
  if (!path) return Fail(path.error());
  auto file = sharedFile(*path, LocalLogRuleFor(config.GroupConfig.get(), componentType), config.KeepEarlierLogs);
  if (!file) return Fail(file.error());
  return std::shared_ptr<LocalLogAppender>(std::make_shared<localAppender>(std::string(componentType), std::move(*file)));
}

}  // namespace fg::group::logconfig
