#pragma once
// The log appender of a system-component process: every record goes, unchanged, to the inherited
// descriptor of its level (INFO 1, ERROR 2, DEBUG 3, WARN 4, FATAL 5, TRACE 6), whose other end
// the daemon's worker reads line by line. The daemon stamps each line it reads with its own
// time and the pipe's level, so the bytes written here are the logger's encoded message alone
// (text, fields, line feed): a time or level added here would appear twice in the log file.
#include <array>
#include <memory>

#include "commons/error.h"
#include "logging/logging.h"

namespace fg::logging {

// The name each component entry registers the appender under.
inline constexpr std::string_view kPipeLogAppenderName = "SKYLOG";

class PipeLogAppender final : public LogAppender {
 public:
  // Close and Flush do nothing: the descriptors belong to the process and nothing is buffered.
  void Close() override {}
  void Flush() override {}
  // One write of the record's message to its level's descriptor; NOTSET records and write
  // failures (a closed descriptor, or EPIPE once the reader is gone, included) are dropped
  // silently. The process must ignore SIGPIPE (Sysparts does) or such a write ends it.
  void LogAppend(const LogRecordT& record) override;
  Status ReloadConfig(const AppenderConfig&) override { return Ok(); }

 private:
  friend std::shared_ptr<PipeLogAppender> NewPipeLogAppender();
  PipeLogAppender() = default;
  // By level value (TRACE 1 ... FATAL 6); index 0 (NOTSET) is unused.
  std::array<int, 7> fds_{};
};

// Wraps the six descriptors of the level table without checking that they are open.
std::shared_ptr<PipeLogAppender> NewPipeLogAppender();

// Opens /dev/null on each of descriptors 1 to 6 that is closed. Run first in a system-component
// process: a closed log descriptor would otherwise be handed to the next file or socket the
// process opens, and that level's records would be written into it.
Status EnsureLogDescriptors();

}  // namespace fg::logging
