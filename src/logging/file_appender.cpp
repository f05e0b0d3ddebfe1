#include "logging/file_appender.h"

#include <cstdio>

namespace fg::logging {

namespace {

class fileLogAppender final : public FileLogAppender {
 public:
  explicit fileLogAppender(std::unique_ptr<RotatingFile> file) : logFile_(std::move(file)) {}

  void Close() override { (void)logFile_->Close(); }
  void Flush() override {}
  void LogAppend(const LogRecordT& record) override {
    auto written = logFile_->Write(FormatLogBytes(record));
    if (!written) std::fputs("error writing formatted string\n", stdout);
  }
  Status ReloadConfig(const AppenderConfig&) override { return Ok(); }

  RotatingFile& File() override { return *logFile_; }

 private:
  std::unique_ptr<RotatingFile> logFile_;
};

}  // namespace

Result<std::shared_ptr<FileLogAppender>> NewFileLogAppender(std::string_view path,
                                                            const std::vector<RotatingFileOption>& options) {
  auto file = NewRotatingFile(path, options);
  if (!file) return Fail(file.error());
  return std::make_shared<fileLogAppender>(std::move(*file));
}

}  // namespace fg::logging
