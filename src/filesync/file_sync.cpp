#include "filesync/file_sync.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "commons/fd.h"
#include "commons/quote.h"
#include "commons/task_group.h"
#include "logging/task_report.h"
#include "fileaccess/file_access.h"

namespace fg::filesync {

namespace lg = fg::logging;
using commons::UniqueFd;

namespace {

lg::Logger& logger() {
  static lg::Logger& l = lg::GetLogger("runtime");
  return l;
}

// What is watched on the source: its own changes, and (should the path be a directory) changes
// of its entries.
constexpr uint32_t kWatchMask = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF |
                                IN_DELETE | IN_DELETE_SELF;

// The pause between two tries of copying a source that was removed or replaced.
constexpr int kRetryMillis = 50;

enum Op : uint32_t { Create = 1, Remove = 2, Write = 4, Rename = 8, Chmod = 16 };

uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= Create;
  if (mask & (IN_DELETE_SELF | IN_DELETE)) ops |= Remove;
  if (mask & IN_MODIFY) ops |= Write;
  if (mask & (IN_MOVE_SELF | IN_MOVED_FROM)) ops |= Rename;
  if (mask & IN_ATTRIB) ops |= Chmod;
  return ops;
}

std::string opsText(uint32_t ops) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {Create, "CREATE"}, {Remove, "REMOVE"}, {Write, "WRITE"}, {Rename, "RENAME"}, {Chmod, "CHMOD"}};
  std::string out;
  for (const auto& [op, name] : kNames) {
    if (!(ops & op)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}



class fileSync final : public FileSync {
 public:
  fileSync(std::string src, std::string dst);
  ~fileSync() override;
  fileSync(const fileSync&) = delete;
  fileSync& operator=(const fileSync&) = delete;

  Status StartSync() override;
  Status StopSync() override;
  bool Running() const override { return watcher != nullptr; }
  std::string String() const override;
  std::array<logging::Field, 2> LogFields() const override;
  const std::string& Source() const override { return Src; }
  const std::string& Destination() const override { return Dst; }

  const std::string Src;
  const std::string Dst;

 private:
  struct Watcher;
  // Present exactly while the sync runs; owns the notification descriptor, the wake-up
  // descriptor through which the stop request (`done`) reaches the task, and the task itself.
  std::unique_ptr<Watcher> watcher;
};

}  // namespace

struct fileSync::Watcher {
  UniqueFd notify;  // the inotify instance
  UniqueFd wake;    // eventfd: becomes readable when a stop is requested, and stays so
  std::atomic<bool> stopRequested{false};
  // Last, so the task ends before the descriptors it polls are closed.
  commons::TaskGroup task{commons::TaskGroup::Options{.report = lg::TaskReport(logger())}};
};

namespace {

// The sync task. Returns when a stop request arrives, whether it waits for events or between
// the tries of a copy.
class SyncTask {
 public:
  SyncTask(std::string src, std::string dst, int notifyFd, int wakeFd, const std::atomic<bool>& stop)
      : src_(std::move(src)), dst_(std::move(dst)), notify_(notifyFd), wake_(wakeFd), stop_(stop) {}

  void Run() {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {notify_, POLLIN, 0}};
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        notifyError(SysError("poll"));
        // A poll that cannot work now is not retried in a tight loop: only a stop ends the wait.
        fds[1].fd = -1;
        continue;
      }
      if (fds[0].revents != 0 || stop_.load()) return logStopped();
      if (fds[1].revents & (POLLERR | POLLNVAL)) {
        notifyError(Error("file notification descriptor failed"));
        fds[1].fd = -1;
        continue;
      }
      if (!(fds[1].revents & POLLIN)) continue;

      const ssize_t n = ::read(notify_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        notifyError(SysError("read"));
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (stop_.load()) return logStopped();
        if (!handle(*ev)) return;
      }
    }
  }

 private:
  // False when the task is to end.
  bool handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      notifyError(Error("queue or buffer overflow"));
      return true;
    }
    const uint32_t ops = opsOf(ev.mask);
    if (ops == 0) return true;  // the end of a watch the kernel dropped: nothing to report

    std::string name = src_;
    if (ev.len > 0 && ev.name[0] != '\0') name += "/" + std::string(ev.name);
    logger().Info("Received file notify event: {}: {}", commons::Quote(name), opsText(ops));

    if (ops & Write) {
      copy();
      return true;
    }
    if (ops & Remove) {
      // The watched file is gone or was replaced: copy whatever stands at the path once there is
      // something, then watch that instead.
      while (!fileaccess::CopyFile(src_, dst_)) {
        if (stop_.load() || waitForStop(kRetryMillis)) {
          logStopped();
          return false;
        }
      }
      if (::inotify_add_watch(notify_, src_.c_str(), kWatchMask) < 0) {
        const Error e = Error::FromErrno(errno);
        logger().Errorf("Failed to add file notifier.", lg::NamedErrorString("errorString", e));
      } else {
        // A change made between the copy and the new watch raised no event: copy once more now
        // that every later change does.
        copy();
      }
    }
    return true;
  }

  void copy() {
    if (auto s = fileaccess::CopyFile(src_, dst_); !s) {
      logger().Errorf("Failed to sync file.", lg::NamedErrorString("errorString", s.error()));
    } else {
      logger().Debugf("Sync file completed.", lg::String("src", src_), lg::String("dst", dst_));
    }
  }

  // Waits up to the time for a stop request; true when one came.
  bool waitForStop(int millis) {
    const auto until = commons::IoClock::now() + std::chrono::milliseconds(millis);
    return commons::WaitReady(wake_, POLLIN, until).has_value() || stop_.load();
  }

  void notifyError(const Error& e) {
    logger().Errorf("Error in file notify.", lg::NamedErrorString("errorString", e));
  }

  void logStopped() {
    logger().Infof("Stop syncing file.", lg::String("src", src_), lg::String("dst", dst_));
  }

  const std::string src_;
  const std::string dst_;
  const int notify_;
  const int wake_;
  const std::atomic<bool>& stop_;
};

}  // namespace

fileSync::fileSync(std::string src, std::string dst) : Src(std::move(src)), Dst(std::move(dst)) {}

fileSync::~fileSync() {
  if (watcher) (void)StopSync();
}

std::string fileSync::String() const { return fmt::format("src={}, dst={}", Src, Dst); }

std::array<lg::Field, 2> fileSync::LogFields() const { return {lg::String("src", Src), lg::String("dst", Dst)}; }

Status fileSync::StartSync() {
  const auto fields = LogFields();
  if (watcher) {
    logger().Debugf("File sync already started.", fields[0], fields[1]);
    return Ok();
  }
  if (auto s = fileaccess::CopyFile(Src, Dst); !s) {
    return Fail(Error::WithCause(fmt::format("Failed to sync file: src={}, dir={}, {}", Src, Dst, s.error().Message()),
                                 s.error()));
  }

  auto w = std::make_unique<Watcher>();
  w->notify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  std::optional<Error> createErr;
  if (!w->notify.Valid()) {
    createErr = Error::FromErrno(errno);
  } else {
    w->wake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!w->wake.Valid()) createErr = Error::FromErrno(errno);
  }
  if (createErr) {
    return Fail(Error::WithCause(fmt::format("Failed to create file watcher: {}", createErr->Message()), *createErr));
  }
  if (::inotify_add_watch(w->notify.Get(), Src.c_str(), kWatchMask) < 0) {
    const Error e = Error::FromErrno(errno);
    return Fail(Error::WithCause(fmt::format("Failed to add file notifier: src={}, {}", Src, e.Message()), e));
  }
  // A change made between the first copy and the watch raised no event.
  if (auto s = fileaccess::CopyFile(Src, Dst); !s) {
    return Fail(Error::WithCause(fmt::format("Failed to sync file: src={}, dir={}, {}", Src, Dst, s.error().Message()),
                                 s.error()));
  }

  logger().Infof("Starting file sync.", fields[0], fields[1]);
  auto started = w->task.Start(
      "the file sync of " + Src,
      [task = SyncTask(Src, Dst, w->notify.Get(), w->wake.Get(), w->stopRequested)](std::stop_token) mutable {
        task.Run();
      });
  if (!started) return Fail(started.error());
  watcher = std::move(w);
  return Ok();
}

Status fileSync::StopSync() {
  if (!watcher) {
    const auto fields = LogFields();
    logger().Infof("File never started syncing or already stopped syncing.", fields[0], fields[1]);
    return Ok();
  }
  std::unique_ptr<Watcher> w = std::move(watcher);
  w->stopRequested.store(true);
  const uint64_t one = 1;
  // An eventfd write only fails when its counter would overflow; the flag above still stops a
  // task that is between events.
  (void)!::write(w->wake.Get(), &one, sizeof one);
  w->task.Wait();

  if (auto closed = w->notify.Close(); !closed) return Fail(Error::Wrap("close", closed.error()));
  return Ok();
}

std::unique_ptr<FileSync> NewFileSync(std::string src, std::string dst) {
  return std::make_unique<fileSync>(std::move(src), std::move(dst));
}

}  // namespace fg::filesync
