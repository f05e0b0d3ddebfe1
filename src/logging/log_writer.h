#pragma once
// Records bound for a rotating file, written by the process's one log writer. A caller copies
// the text form of its record into the file's buffer and goes on; the writer, a single thread
// for every file of the process, writes what has gathered in one write. Request threads thus
// never wait for the disk nor for one another's writes, and a burst of records costs one
// system call instead of one each.
//
// The writer lets a moment's records gather (a millisecond) before it writes them. The buffer is
// bounded (1 MiB a file): a caller that finds it full writes it out itself, after the batch
// being written if any, rather than lose its record. Rotation is decided record by record as the writer writes, as
// RotatingFile::Write decides it. Flush returns once every record appended before it is in the
// file; Close flushes, then closes the file. FlushLogFiles writes out every file's buffer: the
// exit hook calls it before the process ends.
//
// In a child forked from the process the writer does not exist: there every record is written
// before Append returns, and records the parent had queued are the parent's to write.
#include <memory>
#include <string_view>

#include "commons/error.h"
#include "logging/logging.h"
#include "logging/rotator.h"

namespace fg::logging {

class QueuedLogFile {
 public:
  virtual ~QueuedLogFile() = default;
  // Queues the text form of record; false when the file is closed (the record is lost).
  virtual bool Append(const LogRecordT& record) = 0;
  // Queues a record's text form made by the caller (FormatLogBytes), for a caller that needs the
  // text itself as well; false when the file is closed.
  virtual bool AppendText(std::string_view text) = 0;
  virtual void Flush() = 0;
  // Flushes, then closes the file (its error unchanged, a second Close's included).
  virtual Status Close() = 0;
  // The file itself; a write through it bypasses the records still queued.
  virtual RotatingFile& File() = 0;
};

// Takes over file. Destroying the result closes it as Close does.
std::shared_ptr<QueuedLogFile> NewQueuedLogFile(std::unique_ptr<RotatingFile> file);

// Flushes every queued log file of the process.
void FlushLogFiles();

}  // namespace fg::logging
