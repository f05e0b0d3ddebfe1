#include "logging/pipe_appender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commons/fd.h"

namespace fg::logging {

std::shared_ptr<PipeLogAppender> NewPipeLogAppender() {
  std::shared_ptr<PipeLogAppender> a(new PipeLogAppender());
  for (LogLevel l : {LogLevel::Info, LogLevel::Error, LogLevel::Debug, LogLevel::Warn, LogLevel::Fatal, LogLevel::Trace})
    a->fds_[static_cast<size_t>(l)] = LevelDescriptor(l);
  return a;
}

void PipeLogAppender::LogAppend(const LogRecordT& record) {
  const int level = static_cast<int>(record.Severity);
  if (level < static_cast<int>(LogLevel::Trace) || level > static_cast<int>(LogLevel::Fatal)) return;
  // One write call per record keeps concurrent records apart on the pipe; what the write does
  // not take is lost, as is a record written to a closed descriptor.
  const ssize_t n = ::write(fds_[static_cast<size_t>(level)], record.Message.data(), record.Message.size());
  (void)n;
}

Status EnsureLogDescriptors() {
  for (int fd = 1; fd <= 6; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec, like the inherited descriptors it stands in for.
    commons::UniqueFd null(::open("/dev/null", O_RDWR));
    if (!null.Valid()) return Fail(PathError("open", "/dev/null", errno));
    if (null.Get() == fd) {
      (void)null.Release();
      continue;
    }
    if (::dup2(null.Get(), fd) < 0) return Fail(SysError("dup2 /dev/null", errno));
  }
  return Ok();
}

}  // namespace fg::logging
