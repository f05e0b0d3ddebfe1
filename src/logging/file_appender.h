#pragma once
// An appender that writes the text form of every record into a rotating file.
#include <memory>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "logging/rotator.h"

namespace fg::logging {

// Close closes the rotating file. Every record is already in the file when LogAppend returns;
// a failed write prints "error writing formatted string" on standard output and the record is
// lost. Flush and ReloadConfig do nothing.
class FileLogAppender : public LogAppender {
 public:
  // The rotating file written to.
  virtual RotatingFile& File() = 0;
};

// Opens NewRotatingFile(path, options) and returns its error unchanged.
Result<std::shared_ptr<FileLogAppender>> NewFileLogAppender(std::string_view path,
                                                            const std::vector<RotatingFileOption>& options = {});

}  // namespace fg::logging
