#pragma once
// An append-only log file with a size limit: before a write would take the current file past the
// limit, the file is renamed to "<path>-<unix nanoseconds>" and a new one is started; the oldest
// backups beyond the configured count are deleted.
//
// Size check, rotation and write happen under one lock, so no write ever lands in a file that is
// already full or in a handle that was just closed. Only deleting the oldest backup happens in
// the background, on one worker per file that Close waits for.
//
// A record is never glued to one cut short (by a full disk, say): after failed writes, and when
// the file is opened ending without a line feed (an earlier run's cut record), the next write
// starts a fresh line.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "commons/fd.h"
#include "commons/task_group.h"

namespace fg::logging {

struct RotatingFileSettings {
  int64_t maxBytesPerFile = 10485760;
  int bufferSize = 16;
  int maxBackupCount = 49;
  int64_t keepEarlierOver = 0;  // KeepEarlierFilesOver; 0: none kept
};

// Options are applied in the order given.
using RotatingFileOption = std::function<Status(RotatingFileSettings&)>;
// The size limit of one file; 0 (or less) lets the file grow without limit.
RotatingFileOption MaxBytes(int64_t n);
// How many backups are kept; 0 (or less) never rotates.
RotatingFileOption MaxBackupCount(int n);
// Only checked against the size limit: writes are never buffered.
RotatingFileOption BufferSize(int n);
// Files an earlier run wrote under a larger limit are not this one's to remove: a backup found at
// open that is larger than n bytes, and the backup the current file becomes when it held more
// than n bytes at open, are left alone (neither counted nor removed). Backups this run makes
// otherwise count as usual. 0 (or less) keeps none.
RotatingFileOption KeepEarlierFilesOver(int64_t n);

// What the base name of a log file must look like (checked by hand: ASCII word characters and
// hyphens, then ".log").
inline constexpr std::string_view kLogFileNamePattern = R"(^[\w-]+\.log$)";
bool IsValidLogFileName(std::string_view base);
// True when name is base, a hyphen and one or more decimal digits.
bool IsBackupName(std::string_view name, std::string_view base);

class RotatingFile {
 public:
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  // Closes the file when still open.
  ~RotatingFile();

  // Writes data, cut to the size limit when it is as long as the limit or longer, rotating first
  // when needed. Every byte is in the file when it returns. Never throws.
  Result<size_t> Write(std::string_view data) noexcept;
  // The same without cutting.
  Result<size_t> RotatingWrite(std::string_view data);
  // Writes records laid end to end in data (record i ends at ends[i]), each as Write would: cut
  // to the size limit, rotating first when it would take the file past the limit. Records that
  // go to the same file one after the other are written with one write. Returns how many
  // records were lost. Never throws.
  size_t WriteRecords(std::string_view data, std::span<const uint32_t> ends) noexcept;
  // Closes the current file after the background deletions have finished; later writes fail.
  Status Close();

  const std::string& Path() const { return path_; }
  int64_t MaxBytesPerFile() const;
  int MaxBackupCount() const;
  // Changes the size limit of one file from the next write on (a file already past a lowered
  // limit rotates at that write); 0 or less lets the file grow without limit.
  void SetMaxBytesPerFile(int64_t n);
  // The backups this file knows of, oldest first.
  std::vector<std::string> Backups() const;

 private:
  friend Result<std::unique_ptr<RotatingFile>> NewRotatingFile(std::string_view path,
                                                               const std::vector<RotatingFileOption>& options);
  RotatingFile(std::string path, RotatingFileSettings settings, std::deque<std::string> backups, commons::UniqueFd fd,
               int64_t size, bool cutLine);

  bool rotationOn() const { return settings_.maxBackupCount > 0 && settings_.maxBytesPerFile > 0; }
  // internal: a record of the file's own housekeeping, still written while Close drains the worker.
  // cut: data as long as the limit or longer is cut to it.
  Result<size_t> write(std::string_view data, bool internal, bool cut);
  Status rotateLocked();
  // Writes data at the end of the current file and counts it; mu_ held.
  Status appendLocked(std::string_view data);
  // The same for data already counted.
  Status writeLocked(std::string_view data);
  // A write failed: said once on standard error until writing works again. Returns err.
  Status failedLocked(const Error& err);
  // The first write after failures: a fresh line when the file ends in a cut record, and a line
  // that says records were lost.
  Status recoverLocked();
  // Ends the line the file ends in with a line feed.
  Status lineEndLocked();
  // The byte the next write adds before its data, counted when deciding to rotate so that it
  // never takes the file past its limit; mu_ held.
  int64_t lineEndBytes() const { return lineEndDue_ ? 1 : 0; }
  void schedulePrune();
  void pruneOne();
  void pruneLoop();

  const std::string path_;

  mutable std::mutex mu_;  // guards everything below up to the worker's state
  RotatingFileSettings settings_;
  std::deque<std::string> backups_;
  commons::UniqueFd fd_;
  int64_t size_ = 0;
  bool closed_ = false;
  int64_t lastBackupNanos_ = 0;
  // The file was opened ending in a cut line (an earlier run's record cut by a full disk, say):
  // the first write ends that line first.
  bool lineEndDue_ = false;
  // The current file is still the one found at open, and held more than keepEarlierOver bytes
  // then: its backup is left alone.
  bool keepCurrent_ = false;
  bool failing_ = false;  // the last write failed
  uint64_t failedWrites_ = 0;
  std::chrono::system_clock::time_point failingSince_{};

  std::mutex pruneMu_;
  std::condition_variable pruneCv_;
  int pendingPrunes_ = 0;
  bool stopPruner_ = false;
  bool workerAlive_ = false;
  // The worker's own group: the logger cannot report on itself, so an escaped exception would go
  // to standard error (pruneLoop lets none escape).
  commons::TaskGroup pruner_{commons::TaskGroup::Options{.name = "the log pruner"}};
};

Result<std::unique_ptr<RotatingFile>> NewRotatingFile(std::string_view path,
                                                      const std::vector<RotatingFileOption>& options = {});

}  // namespace fg::logging
