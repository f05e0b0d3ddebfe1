#include "logging/file_appender.h"

#include <cstdio>

namespace fg::logging {

// A log that cannot be closed has no one to tell: Close reports nothing.
void FileLogAppender::Close() { (void)logFile_->Close(); }

void FileLogAppender::LogAppend(const LogRecordT& record) {
  auto written = logFile_->Write(FormatLogBytes(record));
  if (!written) std::fputs("error writing formatted string\n", stdout);
}

Result<std::shared_ptr<FileLogAppender>> NewFileLogAppender(std::string_view path,
                                                            const std::vector<RotatingFileOption>& options) {
  auto file = NewRotatingFile(path, options);
  if (!file) return Fail(file.error());
  return std::make_shared<FileLogAppender>(std::move(*file));
}

}  // namespace fg::logging
