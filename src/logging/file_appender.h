#pragma once
// An appender that writes the text form of every record into a rotating file.
#include <memory>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "logging/rotator.h"

namespace fg::logging {

class FileLogAppender : public LogAppender {
 public:
  explicit FileLogAppender(std::unique_ptr<RotatingFile> file) : logFile_(std::move(file)) {}

  // Closes the rotating file.
  void Close() override;
  // Every record is already in the file when LogAppend returns.
  void Flush() override {}
  // A failed write prints "error writing formatted string" on standard output; the record is lost.
  void LogAppend(const LogRecordT& record) override;
  Status ReloadConfig(const AppenderConfig&) override { return Ok(); }

  RotatingFile& File() { return *logFile_; }

 private:
  std::unique_ptr<RotatingFile> logFile_;
};

// Opens NewRotatingFile(path, options) and returns its error unchanged.
Result<std::shared_ptr<FileLogAppender>> NewFileLogAppender(std::string_view path,
                                                            const std::vector<RotatingFileOption>& options = {});

}  // namespace fg::logging
