#pragma once
// An appender that writes the text form of every record into a rotating file.
#include <memory>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "logging/rotator.h"

namespace fg::logging {

// Records reach the file through the process's log writer (logging/log_writer.h): LogAppend
// queues a record and returns; Flush returns once every record appended before it is in the
// file; Close flushes, then closes the rotating file. A record that cannot be written prints
// "error writing formatted string" on standard output and is lost. ReloadConfig does nothing.
class FileLogAppender : public LogAppender {
 public:
  // The rotating file written to; a write through it bypasses the records still queued.
  virtual RotatingFile& File() = 0;
};

// Opens NewRotatingFile(path, options) and returns its error unchanged.
Result<std::shared_ptr<FileLogAppender>> NewFileLogAppender(std::string_view path,
                                                            const std::vector<RotatingFileOption>& options = {});

}  // namespace fg::logging
