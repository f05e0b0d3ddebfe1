/*
 * Adapts a queued log file to the appender interface: the factory opens the rotating file, moves
 * it into a queue and wraps that queue.
 */
#include "logging/file_appender.h"

#include <cstdio>

#include "logging/log_writer.h"

namespace fg::logging {

namespace {

class fileLogAppender final : public FileLogAppender {
 public:
  explicit fileLogAppender(std::shared_ptr<QueuedLogFile> file) : logFile_(std::move(file)) {}

  // The interface returns nothing, so a close error is dropped here.
  void Close() override { (void)logFile_->Close(); }
  void Flush() override { logFile_->Flush(); }
  void LogAppend(const LogRecordT& record) override {
    // False means the file was already closed; a write failing later is reported by the queue
    // itself.
    if (!logFile_->Append(record)) std::fputs("error writing formatted string\n", stdout);
  }
  Status ReloadConfig(const AppenderConfig&) override { return Ok(); }

  RotatingFile& File() override { return logFile_->File(); }

 private:
  // The writer's ready list shares ownership, so queued records can outlive this appender.
  const std::shared_ptr<QueuedLogFile> logFile_;
};

}  // namespace

Result<std::shared_ptr<FileLogAppender>> NewFileLogAppender(std::string_view path,
                                                            const std::vector<RotatingFileOption>& options) {
  auto file = NewRotatingFile(path, options);
  if (!file) return Fail(file.error());
  return std::make_shared<fileLogAppender>(NewQueuedLogFile(std::move(*file)));
}

}  // namespace fg::logging
