#include "logging/rotator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "commons/path.h"
#include "logging/logging.h"

namespace fg::logging {

namespace {


bool isWordOrHyphen(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return commons::CleanPath(path);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(SysError("getwd", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return commons::CleanPath(cwd + "/" + std::string(path));
}

// Creates dir and its missing parents. Created directories get mode 0700 as masked by the
// file-creation mask, plus the set-group-id bit, which mkdir(2) on Linux does not apply itself.
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  if (dir != "/") {
    if (Status st2 = mkdirAll(commons::DirName(dir)); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), 02700) != 0) {
    const int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();  // made by someone else meanwhile
    return Fail(PathError("mkdir", dir, err));
  }
  // The bit goes on the directory just made, never through a link put in its place meanwhile.
  const commons::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Valid()) {
    if (::fstat(fd.Get(), &st) == 0 && !(st.st_mode & S_ISGID))
      (void)::fchmod(fd.Get(), (st.st_mode & 07777) | S_ISGID);
  }
  return Ok();
}

// Whether the file at path holds a line left unfinished: it is not empty and does not end with
// a line feed. The write handle cannot read, so the last byte is read through a handle of its
// own; a file whose last byte cannot be read counts as unfinished (an empty line beats a glued
// record).
bool endsInCutLine(const std::string& path) {
  const commons::UniqueFd r(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!r.Valid()) return true;
  struct stat st {};
  if (::fstat(r.Get(), &st) != 0) return true;
  if (st.st_size == 0) return false;
  char last = 0;
  return ::pread(r.Get(), &last, 1, st.st_size - 1) != 1 || last != '\n';
}

struct Handle {
  commons::UniqueFd fd;
  int64_t size;
  bool cutLine;  // the file ends in a line left unfinished (a record cut by an earlier run)
};

Result<Handle> openHandle(const std::string& path) {
  commons::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    const Error e = PathError("open", path, errno);
    return Fail(Error::WithCause(
        "failed to create/open file in the directory, error: failed to create new file: " + e.Message(), e));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    const Error e = PathError("stat", path, errno);
    return Fail(Error::WithCause("failed to create/open file in the directory, error: " + e.Message(), e));
  }
  // Checked once, here: within one process a cut record is seen by the write that failed.
  const bool cut = st.st_size > 0 && endsInCutLine(path);
  return Handle{std::move(fd), static_cast<int64_t>(st.st_size), cut};
}

// The backups of base in dir, oldest first, at most maxBackupCount of them; with keepOver > 0,
// those larger than keepOver bytes are left out (an earlier run's, not ours to remove).
Result<std::deque<std::string>> collectBackups(const std::string& dir, std::string_view base, int maxBackupCount,
                                               int64_t keepOver) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!IsBackupName(name, base)) continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || keepOver > 0) {
      struct stat st {};
      const bool seen = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (e->d_type == DT_UNKNOWN) isDir = seen && S_ISDIR(st.st_mode);
      if (keepOver > 0 && seen && st.st_size > keepOver) continue;
    }
    if (!isDir) names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  std::deque<std::string> backups;
  for (const auto& n : names) {
    if (static_cast<int>(backups.size()) >= maxBackupCount) break;  // newer ones are never ours to delete
    backups.push_back(dir == "/" ? "/" + n : dir + "/" + n);
  }
  return backups;
}

std::string housekeepingLine(LogLevel level, std::string_view message, std::span<const Field> fields) {
  return FormatLogBytes(CreateLogRecord(level, EncodeMessage(message, fields), false));
}

}  // namespace

RotatingFileOption MaxBytes(int64_t n) {
  return [n](RotatingFileSettings& s) {
    s.maxBytesPerFile = n;
    return Ok();
  };
}

RotatingFileOption MaxBackupCount(int n) {
  return [n](RotatingFileSettings& s) {
    s.maxBackupCount = n;
    return Ok();
  };
}

RotatingFileOption BufferSize(int n) {
  return [n](RotatingFileSettings& s) {
    s.bufferSize = n;
    return Ok();
  };
}

RotatingFileOption KeepEarlierFilesOver(int64_t n) {
  return [n](RotatingFileSettings& s) {
    s.keepEarlierOver = n;
    return Ok();
  };
}

bool IsValidLogFileName(std::string_view base) {
  constexpr std::string_view kSuffix = ".log";
  if (base.size() <= kSuffix.size() || !base.ends_with(kSuffix)) return false;
  const std::string_view stem = base.substr(0, base.size() - kSuffix.size());
  return std::all_of(stem.begin(), stem.end(), isWordOrHyphen);
}

bool IsBackupName(std::string_view name, std::string_view base) {
  if (name.size() < base.size() + 2 || !name.starts_with(base) || name[base.size()] != '-') return false;
  const std::string_view digits = name.substr(base.size() + 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::unique_ptr<RotatingFile>> NewRotatingFile(std::string_view path,
                                                      const std::vector<RotatingFileOption>& options) {
  auto abs = absolutePath(path);
  if (!abs) return Fail(Error::WithCause("failed to retrieve absolute path: " + abs.error().Message(), abs.error()));
  const std::string& p = *abs;

  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail("path must not be a directory");

  const std::string base = p.substr(p.rfind('/') + 1);
  if (!IsValidLogFileName(base))
    return Failf("the provided log file name is invalid, should match: {}", kLogFileNamePattern);

  RotatingFileSettings settings;
  for (const auto& opt : options) {
    if (!opt) continue;
    if (Status s = opt(settings); !s)
      return Fail(Error::WithCause(
          "error creating RotatingFile. Error while setting options: " + s.error().Message(), s.error()));
  }
  if (settings.bufferSize > settings.maxBytesPerFile) return Fail("buffer size should not be larger than maxBytesPerFile");

  const std::string dir = commons::DirName(p);
  if (Status s = mkdirAll(dir); !s)
    return Fail(Error::WithCause("failed to create file directory: " + s.error().Message(), s.error()));

  auto backups = collectBackups(dir, base, std::max(settings.maxBackupCount, 0), settings.keepEarlierOver);
  if (!backups) return Fail(backups.error());

  auto h = openHandle(p);
  if (!h) return Fail(h.error());
  return std::unique_ptr<RotatingFile>(
      new RotatingFile(p, settings, std::move(*backups), std::move(h->fd), h->size, h->cutLine));
}

RotatingFile::RotatingFile(std::string path, RotatingFileSettings settings, std::deque<std::string> backups,
                           commons::UniqueFd fd, int64_t size, bool cutLine)
    : path_(std::move(path)),
      settings_(settings),
      backups_(std::move(backups)),
      fd_(std::move(fd)),
      size_(size),
      lineEndDue_(cutLine),
      keepCurrent_(settings.keepEarlierOver > 0 && size > settings.keepEarlierOver) {}

RotatingFile::~RotatingFile() {
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  // A destructor has no caller to report to.
  if (!closed) (void)Close();
}

int64_t RotatingFile::MaxBytesPerFile() const {
  std::lock_guard lock(mu_);
  return settings_.maxBytesPerFile;
}

int RotatingFile::MaxBackupCount() const {
  std::lock_guard lock(mu_);
  return settings_.maxBackupCount;
}

void RotatingFile::SetMaxBytesPerFile(int64_t n) {
  std::lock_guard lock(mu_);
  settings_.maxBytesPerFile = n;
}

std::vector<std::string> RotatingFile::Backups() const {
  std::lock_guard lock(mu_);
  return {backups_.begin(), backups_.end()};
}

Result<size_t> RotatingFile::Write(std::string_view data) noexcept {
  try {
    return write(data, false, true);
  } catch (...) {
    // A log write must never take the process down; the record is lost.
    return size_t{0};
  }
}

Result<size_t> RotatingFile::RotatingWrite(std::string_view data) { return write(data, false, false); }

Result<size_t> RotatingFile::write(std::string_view data, bool internal, bool cut) {
  std::lock_guard lock(mu_);
  if (!fd_.Valid() || (closed_ && !internal)) return Failf("write {}: file is closed", path_);
  const int64_t max = settings_.maxBytesPerFile;
  if (cut && max > 0 && data.size() >= static_cast<uint64_t>(max)) data = data.substr(0, static_cast<size_t>(max));
  if (rotationOn() && size_ + lineEndBytes() + static_cast<int64_t>(data.size()) > settings_.maxBytesPerFile) {
    if (Status s = rotateLocked(); !s)
      return Fail(Error::WithCause("failed to fetch file handle. " + s.error().Message(), s.error()));
  }
  if (Status s = appendLocked(data); !s) return Fail(s.error());
  return data.size();
}

size_t RotatingFile::WriteRecords(std::string_view data, std::span<const uint32_t> ends) noexcept {
  size_t done = 0;  // records written or given up
  size_t lost = 0;
  try {
    std::lock_guard lock(mu_);
    // The records gathered for the next write: bytes [chunkBegin, chunkEnd) of data.
    size_t chunkBegin = 0, chunkEnd = 0, chunkRecords = 0;
    auto writeChunk = [&] {
      if (chunkRecords == 0) return;
      if (Status s = writeLocked(data.substr(chunkBegin, chunkEnd - chunkBegin)); !s) lost += chunkRecords;
      done += chunkRecords;
      chunkRecords = 0;
    };
    size_t begin = 0;
    for (size_t i = 0; i < ends.size(); begin = ends[i++]) {
      if (!fd_.Valid() || closed_) break;
      std::string_view rec = data.substr(begin, ends[i] - begin);
      const int64_t max = settings_.maxBytesPerFile;
      if (max > 0 && rec.size() >= static_cast<uint64_t>(max)) rec = rec.substr(0, static_cast<size_t>(max));
      if (rotationOn() && size_ + lineEndBytes() + static_cast<int64_t>(rec.size()) > max) {
        writeChunk();
        if (Status s = rotateLocked(); !s) {
          ++lost;
          ++done;
          continue;
        }
      }
      if (chunkRecords > 0 && begin != chunkEnd) writeChunk();  // the previous record was cut
      if (chunkRecords == 0) chunkBegin = begin;
      chunkEnd = begin + rec.size();
      ++chunkRecords;
      // Counted before writing, as a single write counts it.
      size_ += static_cast<int64_t>(rec.size());
    }
    writeChunk();
  } catch (...) {
    // A log write must never take the process down; what was not written is lost.
  }
  return lost + (ends.size() - done);
}

Status RotatingFile::appendLocked(std::string_view data) {
  // Counted before writing: a failed write still counts, so the next write rotates early
  // rather than late.
  size_ += static_cast<int64_t>(data.size());
  return writeLocked(data);
}

Status RotatingFile::writeLocked(std::string_view data) {
  if (failing_) {
    if (Status s = recoverLocked(); !s) return failedLocked(s.error());
  } else if (lineEndDue_) {
    // A record an earlier run left cut short: what comes next starts on a fresh line.
    if (Status s = lineEndLocked(); !s) return failedLocked(s.error());
  }
  if (auto st = commons::WriteAll(fd_.Get(), data, {}, commons::FdKind::NotSocket); !st) {
    if (st.error().Is(commons::kErrShortWrite)) return failedLocked(Error(fmt::format("write {}: short write", path_)));
    return failedLocked(PathError("write", path_, st.error().Errno()));
  }
  return Ok();
}

Status RotatingFile::failedLocked(const Error& err) {
  ++failedWrites_;
  if (!failing_) {
    failing_ = true;
    failingSince_ = std::chrono::system_clock::now();
    // The log cannot take its own news: it goes to standard error (the daemon's is the
    // launcher's crash log), once until writing works again.
    const Field fields[] = {String("filename", path_), String("errorString", err.Message())};
    const std::string line = housekeepingLine(
        LogLevel::Error, "unable to write the log file; its records are lost until writing works again", fields);
    [[maybe_unused]] const auto st = commons::WriteAll(STDERR_FILENO, line, {}, commons::FdKind::NotSocket);
  }
  return Fail(err);
}

Status RotatingFile::recoverLocked() {
  // A failed write may have left a record cut short (a full disk takes part of a write): what
  // comes next starts on a fresh line, not glued to it.
  lineEndDue_ = false;  // the file is looked at afresh
  if (endsInCutLine(path_)) {
    if (Status s = lineEndLocked(); !s) return s;
  }
  const Field fields[] = {Time("since", failingSince_), Uint("failedWrites", failedWrites_)};
  const std::string line =
      housekeepingLine(LogLevel::Error, "writing the log file failed for a while: records were lost", fields);
  if (auto st = commons::WriteAll(fd_.Get(), line, {}, commons::FdKind::NotSocket); !st)
    return Fail(PathError("write", path_, st.error().Errno()));
  size_ += static_cast<int64_t>(line.size());
  failing_ = false;
  failedWrites_ = 0;
  return Ok();
}

Status RotatingFile::lineEndLocked() {
  lineEndDue_ = false;  // a failure is retried as every failed write is, by recoverLocked
  if (auto st = commons::WriteAll(fd_.Get(), "\n", {}, commons::FdKind::NotSocket); !st)
    return Fail(PathError("write", path_, st.error().Errno()));
  ++size_;
  return Ok();
}

Status RotatingFile::rotateLocked() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t nanos = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  // Two rotations within one clock tick must not share a name: the second rename would replace
  // the first backup.
  if (nanos <= lastBackupNanos_) nanos = lastBackupNanos_ + 1;
  std::string backup = fmt::format("{}-{}", path_, nanos);
  if (::rename(path_.c_str(), backup.c_str()) != 0) return Fail(PathError(fmt::format("rename {}", path_), backup, errno));
  lastBackupNanos_ = nanos;
  if (!std::exchange(keepCurrent_, false)) backups_.push_back(std::move(backup));

  auto h = openHandle(path_);
  if (!h) return Fail(h.error());  // the old handle stays; it now writes into the backup
  commons::UniqueFd old = std::exchange(fd_, std::move(h->fd));
  size_ = h->size;
  lineEndDue_ = h->cutLine;  // a cut line left in the old file stays there
  // Writes are unbuffered, so closing is cheap and done here, under the lock: nobody can still
  // be writing through the old handle.
  if (auto closed = old.Close(); !closed) {
    const Error err = PathError("close", path_, closed.error().Errno());
    const Field fields[] = {String("filename", path_), String("error", err.Message())};
    std::string line = housekeepingLine(LogLevel::Fatal, "failed to flush and close the log", fields);
    if (settings_.maxBytesPerFile > 0 && line.size() > static_cast<uint64_t>(settings_.maxBytesPerFile))
      line.resize(static_cast<size_t>(settings_.maxBytesPerFile));
    // A log that cannot be written has nowhere to report that.
    (void)appendLocked(line);
  }
  schedulePrune();
  return Ok();
}

void RotatingFile::schedulePrune() {
  bool inlinePrune = false;
  {
    std::lock_guard lock(pruneMu_);
    if (!workerAlive_ && !stopPruner_) {
      workerAlive_ = pruner_.Start({}, [this](std::stop_token) { pruneLoop(); }).has_value();
    }
    if (workerAlive_)
      ++pendingPrunes_;
    else
      inlinePrune = true;  // no worker to hand it to
  }
  pruneCv_.notify_one();
  if (!inlinePrune) return;
  // mu_ is held: delete here and write a failure straight into the current file.
  if (static_cast<int>(backups_.size()) <= settings_.maxBackupCount) return;
  const std::string victim = std::move(backups_.front());
  backups_.pop_front();
  if (::unlink(victim.c_str()) != 0) {
    const Error err = PathError("remove", victim, errno);
    const Field fields[] = {String("filename", victim), String("errorString", err.Message())};
    // A log that cannot be written has nowhere to report that.
    (void)appendLocked(housekeepingLine(LogLevel::Error, "failed to remove the log", fields));
  }
}

void RotatingFile::pruneLoop() {
  for (;;) {
    {
      std::unique_lock lock(pruneMu_);
      pruneCv_.wait(lock, [this] { return pendingPrunes_ > 0 || stopPruner_; });
      if (pendingPrunes_ == 0) {
        workerAlive_ = false;
        return;
      }
      --pendingPrunes_;
    }
    try {
      pruneOne();
    } catch (...) {
    }
  }
}

void RotatingFile::pruneOne() {
  std::string victim;
  {
    std::lock_guard lock(mu_);
    // At most one backup per rotation; the path leaves the queue whether or not deleting works.
    if (static_cast<int>(backups_.size()) <= settings_.maxBackupCount) return;
    victim = std::move(backups_.front());
    backups_.pop_front();
  }
  if (::unlink(victim.c_str()) == 0) return;
  const Error err = PathError("remove", victim, errno);
  const Field fields[] = {String("filename", victim), String("errorString", err.Message())};
  // A log that cannot be written has nowhere to report that.
  (void)write(housekeepingLine(LogLevel::Error, "failed to remove the log", fields), /*internal=*/true, /*cut=*/true);
}

Status RotatingFile::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Failf("close {}: file is closed", path_);
    closed_ = true;  // from here on only the worker's own records are written
  }
  {
    std::lock_guard lock(pruneMu_);
    stopPruner_ = true;
  }
  pruneCv_.notify_all();
  pruner_.Wait();  // finishes the deletions still pending

  std::lock_guard lock(mu_);
  if (auto closed = fd_.Close(); !closed) return Fail(PathError("close", path_, closed.error().Errno()));
  return Ok();
}

}  // namespace fg::logging
