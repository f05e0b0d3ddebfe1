#include "worker/log_pipes.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "commons/quote.h"
#include "commons/task_group.h"
#include "logging/repeat_limiter.h"
#include "logging/task_report.h"
#include "fileaccess/file_access.h"
#include "telemetry/telemetry.h"

namespace fg::worker {

using logging::LogLevel;
using commons::ErrorAggregator;

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// How much one pass of the pump reads from one pipe before it serves the others.
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerPass = 4;
// How much StopLogging still reads from a pipe whose writer outlives the process (a child of
// the function that kept the descriptor): what is there now, up to this much.
constexpr size_t kDrainLimit = 1 << 20;

// Whether the line shows as it is: printable ASCII only (and tabs where they stay raw).
bool plainLine(std::string_view s, bool keepTabs) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 || c >= 0x7F) && !(keepTabs && c == '\t')) return false;
  }
  return true;
}

// s escaped as every text of a record is (the cutter's form: controls, DEL, invalid UTF-8 and the
// invisible or direction characters as escapes, printable text of any script, quote marks and
// backslashes as they are), up to max bytes of that; taken: the bytes of s shown.
std::string escapedUpTo(std::string_view s, size_t max, bool keepTabs, size_t& taken) {
  if (s.size() <= max && plainLine(s, keepTabs)) {
    taken = s.size();
    return std::string(s);
  }
  std::string out;
  taken = 0;
  while (taken < s.size()) {
    const size_t tab = keepTabs ? s.find('\t', taken) : std::string_view::npos;
    const std::string_view piece = s.substr(taken, tab == std::string_view::npos ? tab : tab - taken);
    bool whole = false;
    size_t shown = 0;
    out += commons::ShowUnquoted(piece, max - out.size(), whole, shown);
    taken += shown;
    if (!whole || tab == std::string_view::npos || out.size() + 1 > max) break;
    out += '\t';
    ++taken;
  }
  return out;
}

constexpr std::string_view kMarkHead = " [", kMarkTail = " bytes of this line cut]";

// A line as its record shows it, within kMaxLogLine bytes: held is what the reader kept of it,
// length the line's own length (more than held for a line longer than the reader holds). The
// bound applies to the escaped form: a line whose escaped form does not fit shows as much of
// that as fits before the mark " [<n> bytes of this line cut]", n counting the line's bytes
// left out, never part of a character or of an escape.
std::string shownLine(std::string_view held, uint64_t length, bool keepTabs) {
  size_t taken = 0;
  if (held.size() == length) {
    std::string out = escapedUpTo(held, kMaxLogLine, keepTabs, taken);
    if (taken == held.size()) return out;
  }
  // The mark's length depends on the count it shows, which depends on how much is kept: start
  // from one digit and lengthen until the two agree (at most a few rounds).
  size_t digits = 1;
  for (;;) {
    const size_t room = kMaxLogLine - (kMarkHead.size() + digits + kMarkTail.size());
    std::string out = escapedUpTo(held, room, keepTabs, taken);
    const std::string count = fmt::format("{}", length - taken);
    if (count.size() <= digits) {
      out.append(kMarkHead).append(count).append(kMarkTail);
      return out;
    }
    digits = count.size();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PipeFile

PipeFile::~PipeFile() {
  // Out of the pump's set before the descriptor closes with the member.
  if (fd_.Valid() && detach_) detach_(fd_.Get());
}

Status PipeFile::Close() {
  std::function<void()> notify;
  Status result = Ok();
  {
    std::lock_guard lk(mu_);
    if (!fd_.Valid()) return Ok();
    // Out of the pump's set first: a copy of the descriptor held by a child that is being
    // started would otherwise keep the closed end registered.
    if (detach_) detach_(fd_.Get());
    if (auto closed = fd_.Close(); !closed && closed.error().Errno() != EINTR) result = Fail(closed.error());
    detach_ = nullptr;
    notify = std::move(onClosed_);
    onClosed_ = nullptr;
  }
  if (notify) notify();
  return result;
}

bool PipeFile::Closed() const {
  std::lock_guard lk(mu_);
  return !fd_.Valid();
}

int PipeFile::Fd() const {
  std::lock_guard lk(mu_);
  return fd_.Get();
}

ErrorAggregator PipePair::Close() const {
  ErrorAggregator agg;
  if (ReadFile) agg = agg.Add(ReadFile->Close());
  if (WriteFile) agg = agg.Add(WriteFile->Close());
  return agg;
}

std::vector<const PipePair*> LogPipesCreated::Pairs() const { return {&Trace, &Debug, &Info, &Warn, &Error, &Fatal}; }

std::vector<std::string> LogPipesCreated::GetVariableList() const {
  return {"_FG_LOG_FD_TRACE=6", "_FG_LOG_FD_DEBUG=3", "_FG_LOG_FD_INFO=1",
          "_FG_LOG_FD_WARN=4",  "_FG_LOG_FD_ERROR=2", "_FG_LOG_FD_FATAL=5"};
}

ErrorAggregator LogPipesCreated::Close() const {
  ErrorAggregator agg;
  for (const PipePair* p : Pairs()) agg = agg.Join(p->Close());
  return agg;
}

std::vector<int> LogPipesCreated::ChildFiles() const {
  auto w = [](const PipePair& p) { return p.WriteFile ? p.WriteFile->Fd() : -1; };
  return {-1, w(Info), w(Error), w(Debug), w(Warn), w(Fatal), w(Trace)};
}

Result<LogPipesCreated> CreateLogPipes(uint32_t uid, uint32_t gid, platform::IPlatSyscall& sys) {
  LogPipesCreated out;
  std::optional<Error> err;
  std::vector<PipePair*> made;
  for (PipePair* pair : {&out.Trace, &out.Debug, &out.Info, &out.Warn, &out.Error, &out.Fatal}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      err = Error::FromErrno(errno);
      break;
    }
    pair->ReadFile = std::make_shared<PipeFile>(fds[0]);
    pair->WriteFile = std::make_shared<PipeFile>(fds[1]);
    made.push_back(pair);
    // The pump never blocks on a read end; the process's write end stays blocking.
    if (auto s = commons::SetBlocking(fds[0], false); !s) {
      err = s.error();
      break;
    }
    if (auto s = sys.Fchown(fds[1], uid, gid); !s) {
      err = s.error();
      break;
    }
  }
  if (err) {
    // Best effort: err is the failure reported.
    for (PipePair* p : made) (void)p->Close();
    return Failf("Unable to set up logging: {}", err->Message());
  }
  return out;
}

std::optional<std::string_view> IsTelemetryLogLine(std::string_view line) {
  return telemetry::IsTelemetryLogLine(line);
}

// ---------------------------------------------------------------------------------------------
// The reader of one pipe. Its state is touched by the pump thread and by StopLogging, each under
// the reader's lock.

class PipeReader {
 public:
  PipeReader(LogLevel level, std::shared_ptr<PipeFile> file, std::shared_ptr<logging::LogAppender> appender,
             std::shared_ptr<const LogTelemetry> telemetry, std::shared_ptr<commons::Chan<Status>> closeStatus,
             std::shared_ptr<commons::Chan<bool>> exited)
      : level_(level),
        file_(std::move(file)),
        appender_(std::move(appender)),
        telemetry_(std::move(telemetry)),
        closeStatus_(std::move(closeStatus)),
        exited_(std::move(exited)) {}

  const std::shared_ptr<PipeFile>& file() const { return file_; }
  // Set by the pump before it watches the reader: asks for its removal once it has ended.
  void setOnEnded(std::function<void()> f) { onEnded_ = std::move(f); }

  // The pump's pass: reads what is there. True once the reader has ended.
  bool onReady(char* buf, size_t cap) {
    std::lock_guard lk(mu_);
    if (ended_) return true;
    for (int i = 0; i < kReadsPerPass; ++i) {
      const auto n = readOnce(buf, cap);
      if (!n) {
        finish(readError(n.error().Errno()));
        return true;
      }
      if (!*n) return false;  // nothing more for now
      if (**n == 0) {
        finish(std::nullopt);
        return true;
      }
      consume(buf, **n);
    }
    return false;
  }

  // StopLogging's part for this pipe, after the exited signal has been closed: deliver what the
  // pipe holds now, then the reader's report, or the result of closing the read end.
  Status stop() {
    std::lock_guard lk(mu_);
    if (!ended_) {
      std::vector<char> buf(kReadChunk);
      size_t total = 0;
      while (total < kDrainLimit) {
        const auto n = readOnce(buf.data(), buf.size());
        if (!n || !*n || **n == 0) break;
        consume(buf.data(), **n);
        total += **n;
      }
      // The input ends here for us: a last line without a line feed still counts.
      deliverPartial();
      endLocked();
    }
    if (auto report = closeStatus_->TryRecv()) return *report;
    return file_->Close();
  }

 private:
  // One read of what the pipe holds now: bytes (0 at its end), no value when it holds none.
  Result<std::optional<size_t>> readOnce(char* buf, size_t cap) {
    return file_->withFd([&](int fd) -> Result<std::optional<size_t>> {
      if (fd < 0) return Fail(Error::FromErrno(EBADF));
      return commons::TryRead(fd, std::span<char>(buf, cap));
    });
  }

  static Error readError(int err) {
    if (err == EBADF) return Error("read from pipe: file is closed");
    return SysError("read |0", err);
  }

  // Cuts the bytes into lines. A line is delivered when its line feed arrives. The reader holds
  // at most kMaxLogLine + 1 bytes of a line (one more than a line delivered whole, so that a
  // carriage return before the line feed still fits); of a longer line it only counts the rest.
  void consume(const char* data, size_t n) {
    constexpr size_t kHeld = kMaxLogLine + 1;
    size_t pos = 0;
    while (pos < n) {
      const char* from = data + pos;
      const size_t left = n - pos;
      if (partial_.size() == kHeld) {
        // Past what is held: look for the line feed and count what comes before it.
        const char* lf = static_cast<const char*>(std::memchr(from, '\n', left));
        const size_t len = lf ? static_cast<size_t>(lf - from) : left;
        if (len) {
          beyond_ += len;
          beyondEndsInCr_ = from[len - 1] == '\r';
        }
        pos += len;
        if (lf) {
          ++pos;
          endLine();
        }
        continue;
      }
      const size_t window = std::min(left, kHeld - partial_.size());
      const char* lf = static_cast<const char*>(std::memchr(from, '\n', window));
      if (lf) {
        const size_t len = static_cast<size_t>(lf - from);
        if (partial_.empty()) {
          // Shorter than what the reader holds: whole once a carriage return before the line
          // feed is dropped.
          std::string_view line(from, len);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          emit(line, line.size());
        } else {
          partial_.append(from, len);
          endLine();
        }
        pos += len + 1;
      } else {
        partial_.append(from, window);
        pos += window;
      }
    }
  }

  // The line held (and counted) so far is complete: a carriage return that ends it is dropped.
  void endLine() {
    std::string line = std::move(partial_);
    partial_.clear();
    const uint64_t beyond = std::exchange(beyond_, 0);
    uint64_t length = line.size() + beyond;
    if (beyond ? beyondEndsInCr_ : (!line.empty() && line.back() == '\r')) {
      --length;
      if (!beyond) line.pop_back();
    }
    emit(line, length);
  }

  void deliverPartial() {
    if (partial_.empty() && beyond_ == 0) return;
    endLine();
  }

  // One line, of which held is what the reader kept (all of it when held.size() == length).
  void emit(std::string_view held, uint64_t length) {
    if (!appender_) return;
    const LogTelemetry& t = *telemetry_;
    // A system component's line is a record its own logging layer encoded already: its one raw
    // tab parts the message from the fields, and stays.
    const bool keepTabs = t.from.System;
    if (level_ == LogLevel::Error && t.enabled && t.enabled() && t.isTelemetryLine) {
      // A cut line is no event: its end is not there (the mark stands in for it).
      std::string cut;
      if (held.size() != length) {
        cut = fmt::format("{}{}{}{}", held, kMarkHead, length - held.size(), kMarkTail);
      }
      const std::string_view seen = held.size() == length ? held : std::string_view(cut);
      if (auto event = t.isTelemetryLine(seen)) {
        Status s = t.accept
                       ? t.accept(*event, t.from)
                       : Status(Fail("telemetry Agent not yet initalized; telemetry log skipped"));
        if (s) return;
        // The error may quote the line: the logging layer shows it escaped and cut, on one line.
        std::string text = logging::EncodeMessage(fmt::format("error parsing Telemetry: {}", s.error().Message()), {});
        text.pop_back();  // the encoder's line feed; the record adds its own
        appender_->LogAppend(logging::CreateLogRecord(LogLevel::Error, std::move(text), true));
      }
    }
    if (length == 0) return;
    appender_->LogAppend(logging::CreateLogRecord(level_, shownLine(held, length, keepTabs), true));
  }

  // The end of the input (no error) or a failed read.
  void finish(std::optional<Error> readErr) {
    if (!readErr) deliverPartial();
    if (exited_->Closed()) {
      // The read end is left to StopLogging.
      detachLocked();
    } else {
      Status closed = file_->Close();
      if (!readErr) {
        closeStatus_->TrySend(std::move(closed));
      } else {
        closeStatus_->TrySend(Failf("Failed to scan logs: {}, pipe status: {}", readErr->Message(),
                                    closed ? std::string("<nil>") : closed.error().Message()));
      }
    }
    endLocked();
  }

  void detachLocked() {
    std::lock_guard lk(file_->mu_);
    if (file_->detach_ && file_->fd_.Valid()) file_->detach_(file_->fd_.Get());
    file_->detach_ = nullptr;
    file_->onClosed_ = nullptr;
  }

  void endLocked() {
    if (!ended_) {
      ended_ = true;
      detachLocked();
      // The exited process's lines should reach the cloud soon, but this thread reads every
      // process's pipes: it only asks, and the upload's own task does the work.
      if (appender_) appender_->RequestFlush();
      if (onEnded_) onEnded_();
    }
  }

  const LogLevel level_;
  std::shared_ptr<PipeFile> file_;
  std::shared_ptr<logging::LogAppender> appender_;
  const std::shared_ptr<const LogTelemetry> telemetry_;
  std::shared_ptr<commons::Chan<Status>> closeStatus_;
  std::shared_ptr<commons::Chan<bool>> exited_;
  std::function<void()> onEnded_;
  std::mutex mu_;
  bool ended_ = false;
  std::string partial_;
  // The bytes of the current line past those held in partial_, and whether the last was a
  // carriage return (which ends the line rather than belongs to it).
  uint64_t beyond_ = 0;
  bool beyondEndsInCr_ = false;
};

// ---------------------------------------------------------------------------------------------
// The pump: one thread, one epoll set with every read end of every function process.

class LogPump {
 public:
  LogPump() {
    epfd_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    evfd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (epfd_.Valid() && evfd_.Valid()) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;
      ::epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, evfd_.Get(), &ev);
    } else {
      logger().Errorf("Unable to start the log pump.", logging::NamedErrorString("errorString", Error::FromErrno(errno)));
    }
  }

  ~LogPump() {
    stop_.store(true);
    wake();
    task_.Wait();
  }

  void add(const std::shared_ptr<PipeReader>& reader) {
    ensureRunning();
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = ++nextId_;
      readers_[id] = reader;
    }
    reader->setOnEnded([this, id] { post(id); });
    PipeFile& f = *reader->file();
    bool closedAlready = false;
    {
      std::lock_guard lk(f.mu_);
      if (!f.fd_.Valid()) {
        closedAlready = true;
      } else {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (::epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, f.fd_.Get(), &ev) != 0) {
          closedAlready = true;  // the reader's pass will report the failing read
        } else {
          const int epfd = epfd_.Get();
          f.detach_ = [epfd](int fd) { ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr); };
          f.onClosed_ = [this, id] { post(id); };
        }
      }
    }
    if (closedAlready) post(id);
  }

 private:
  // Starts the pump's thread on first use. A start the system refuses is logged and tried again
  // at the next add; the readers added meanwhile stay in the epoll set and are read once it runs.
  void ensureRunning() {
    std::lock_guard lk(startMu_);
    if (started_) return;
    auto t = task_.Start("the function log pump", [this](std::stop_token) { loop(); });
    if (!t) {
      if (auto dropped = startFailures_.Admit())
        logger().Errorf("Unable to start the log pump.", logging::NamedErrorString("errorString", t.error()),
                        logging::Uint("suppressed", *dropped));
      return;
    }
    started_ = true;
  }

  // Asks for a pass over the reader (its end was closed by someone else).
  void post(uint64_t id) {
    {
      std::lock_guard lk(mu_);
      pending_.push_back(id);
    }
    wake();
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(evfd_.Get(), &one, sizeof one);
  }

  void loop() {
    std::vector<char> buf(kReadChunk);
    std::array<epoll_event, 64> evs;
    std::vector<uint64_t> ids;
    while (!stop_.load()) {
      const int k = ::epoll_wait(epfd_.Get(), evs.data(), static_cast<int>(evs.size()), -1);
      if (k < 0) {
        if (errno == EINTR) continue;
        logger().Errorf("Log pump wait failed.", logging::NamedErrorString("errorString", Error::FromErrno(errno)));
        return;
      }
      ids.clear();
      for (int i = 0; i < k; ++i) {
        if (evs[i].data.u64 == 0) {
          uint64_t v;
          while (::read(evfd_.Get(), &v, sizeof v) > 0) {
          }
          continue;
        }
        ids.push_back(evs[i].data.u64);
      }
      {
        std::lock_guard lk(mu_);
        ids.insert(ids.end(), pending_.begin(), pending_.end());
        pending_.clear();
      }
      for (uint64_t id : ids) {
        std::shared_ptr<PipeReader> r;
        {
          std::lock_guard lk(mu_);
          auto it = readers_.find(id);
          if (it == readers_.end()) continue;
          r = it->second;
        }
        if (r->onReady(buf.data(), buf.size())) {
          std::lock_guard lk(mu_);
          readers_.erase(id);
        }
      }
    }
  }

  commons::UniqueFd epfd_;
  commons::UniqueFd evfd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  uint64_t nextId_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<PipeReader>> readers_;
  std::vector<uint64_t> pending_;
  std::mutex startMu_;
  logging::RepeatLimiter startFailures_;
  bool started_ = false;  // under startMu_
  commons::TaskGroup task_{commons::TaskGroup::Options{.report = logging::TaskReport(logger())}};
};

namespace {

LogPump& pump() {
  static LogPump p;
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

LogReading StartLogging(const LogPipesCreated& pipes, std::shared_ptr<logging::LogAppender> appender,
                        LogTelemetry telemetry) {
  // One copy shared by the six readers.
  auto shared = std::make_shared<const LogTelemetry>(std::move(telemetry));
  LogReading r;
  r.LogPipes = pipes;
  r.exitedStatus = std::make_shared<commons::Chan<bool>>(0);
  const std::pair<ReadingPipe*, const PipePair*> table[] = {
      {&r.Trace, &pipes.Trace}, {&r.Debug, &pipes.Debug}, {&r.Info, &pipes.Info},
      {&r.Warn, &pipes.Warn},   {&r.Error, &pipes.Error}, {&r.Fatal, &pipes.Fatal},
  };
  int level = static_cast<int>(LogLevel::Trace);
  for (auto [reading, pair] : table) {
    reading->closeStatus = std::make_shared<commons::Chan<Status>>(1);
    reading->pipe = pair->ReadFile;
    reading->reader = std::make_shared<PipeReader>(static_cast<LogLevel>(level++), pair->ReadFile, appender, shared,
                                                   reading->closeStatus, r.exitedStatus);
    pump().add(reading->reader);
  }
  return r;
}

Status CloseDaemonWriteCopy(const LogReading& reading) {
  std::optional<Error> last;
  for (const PipePair* p : reading.LogPipes.Pairs()) {
    if (!p->WriteFile) continue;
    if (auto s = p->WriteFile->Close(); !s) last = s.error();
  }
  if (!last) return Ok();
  for (const PipePair* p : reading.LogPipes.Pairs()) {
    // Best effort: the failure to close a write end is the one reported.
    if (p->ReadFile) (void)p->ReadFile->Close();
  }
  return Fail(*last);
}

Status StopLogging(const LogReading& reading, int pid) {
  // The process is gone: it was destroyed and its exit collected by the reaper, or (a pid of 0
  // or less) it never started. Nothing here waits for or signals a pid.
  (void)pid;
  if (reading.exitedStatus) reading.exitedStatus->Close();
  std::optional<Error> first;
  for (const ReadingPipe* p : {&reading.Trace, &reading.Debug, &reading.Info, &reading.Warn, &reading.Error,
                               &reading.Fatal}) {
    Status s = Ok();
    if (p->reader) {
      s = p->reader->stop();
    } else if (p->pipe) {
      s = p->pipe->Close();
    }
    if (!s && !first) first = s.error();
  }
  if (first) return Failf("Unable to stop logging: {}", first->Message());
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Nearlog

Nearlog::Nearlog(AppenderMaker maker) : maker_(std::move(maker)) {}

Result<std::shared_ptr<logging::LogAppender>> Nearlog::GetLogAppender(const group::model::GroupConfig& group,
                                                                      const std::string& name,
                                                                      const std::string& componentType) {
  {
    std::shared_lock lk(mu_);
    if (auto it = logAppenderByGroup_.find(name); it != logAppenderByGroup_.end()) return it->second;
  }
  std::unique_lock lk(mu_);
  if (auto it = logAppenderByGroup_.find(name); it != logAppenderByGroup_.end()) return it->second;
  if (!maker_) return Fail("no log appender maker installed");
  auto made = maker_(group, name, componentType);
  if (!made) return Fail(made.error());
  logAppenderByGroup_.emplace(name, *made);
  return *made;
}

}  // namespace fg::worker
