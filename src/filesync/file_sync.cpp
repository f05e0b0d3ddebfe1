#include "filesync/file_sync.h"

#include <errno.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "commons/clock.h"
#include "commons/fd.h"
#include "commons/periodic.h"
#include "commons/quote.h"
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

// How often a running sync reads the change notifications the kernel has queued for it. It reads
// them on the clock's timer thread, so a sync holds no thread of its own (it waits far longer than
// it works); a change reaches the destination within this time.
constexpr auto kPollPeriod = std::chrono::milliseconds(500);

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
  // Present exactly while the sync runs; owns the notification descriptor and its looks.
  std::unique_ptr<Watcher> watcher;
};

}  // namespace

namespace {

// The sync's look at its notifications, on the clock's timer thread. A removed or replaced
// source is copied again at the next look that finds something at its path, and watched anew.
class SyncPoll {
 public:
  SyncPoll(std::string src, std::string dst, int notifyFd)
      : src_(std::move(src)), dst_(std::move(dst)), notify_(notifyFd) {}

  // Reads what was queued since the last look, without waiting.
  void Poll() {
    if (awaitingSource_ && !recover()) return;
    if (broken_) return;
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      const ssize_t n = ::read(notify_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        notifyError(SysError("read"));
        // A descriptor that cannot be read now is not read again at every look: only a stop ends it.
        broken_ = true;
        return;
      }
      if (n == 0) return;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // A source still gone: the rest of what was read concerns the old file; the copy once it
        // is back takes whatever changed meanwhile.
        if (!handle(*ev)) return;
      }
    }
  }

  void LogStopped() {
    logger().Infof("Stop syncing file.", lg::String("src", src_), lg::String("dst", dst_));
  }

 private:
  // False while the source is gone.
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
      awaitingSource_ = true;
      return recover();
    }
    return true;
  }

  // The source's copy after its removal, and the watch of what now stands at its path; false
  // while nothing does.
  bool recover() {
    if (!fileaccess::CopyFile(src_, dst_)) return false;
    awaitingSource_ = false;
    if (::inotify_add_watch(notify_, src_.c_str(), kWatchMask) < 0) {
      const Error e = Error::FromErrno(errno);
      logger().Errorf("Failed to add file notifier.", lg::NamedErrorString("errorString", e));
    } else {
      // A change made between the copy and the new watch raised no event: copy once more now
      // that every later change does.
      copy();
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

  void notifyError(const Error& e) {
    logger().Errorf("Error in file notify.", lg::NamedErrorString("errorString", e));
  }

  const std::string src_;
  const std::string dst_;
  const int notify_;
  bool awaitingSource_ = false;
  bool broken_ = false;
};

}  // namespace

struct fileSync::Watcher {
  Watcher(std::string src, std::string dst, UniqueFd fd)
      : notify(std::move(fd)), poll(std::move(src), std::move(dst), notify.Get()) {}
  UniqueFd notify;  // the inotify instance, read without waiting
  SyncPoll poll;
  // Last: stopped before the descriptor it reads is closed.
  std::unique_ptr<commons::Periodic> looks;
};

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

  UniqueFd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!notify.Valid()) {
    const Error e = Error::FromErrno(errno);
    return Fail(Error::WithCause(fmt::format("Failed to create file watcher: {}", e.Message()), e));
  }
  if (::inotify_add_watch(notify.Get(), Src.c_str(), kWatchMask) < 0) {
    const Error e = Error::FromErrno(errno);
    return Fail(Error::WithCause(fmt::format("Failed to add file notifier: src={}, {}", Src, e.Message()), e));
  }
  // A change made between the first copy and the watch raised no event.
  if (auto s = fileaccess::CopyFile(Src, Dst); !s) {
    return Fail(Error::WithCause(fmt::format("Failed to sync file: src={}, dir={}, {}", Src, Dst, s.error().Message()),
                                 s.error()));
  }

  logger().Infof("Starting file sync.", fields[0], fields[1]);
  auto w = std::make_unique<Watcher>(Src, Dst, std::move(notify));
  w->looks = std::make_unique<commons::Periodic>(commons::RealClock(), kPollPeriod, [p = &w->poll] { p->Poll(); });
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
  w->looks->Stop();  // a look under way ends first
  w->poll.LogStopped();
  if (auto closed = w->notify.Close(); !closed) return Fail(Error::Wrap("close", closed.error()));
  return Ok();
}

std::unique_ptr<FileSync> NewFileSync(std::string src, std::string dst) {
  return std::make_unique<fileSync>(std::move(src), std::move(dst));
}

}  // namespace fg::filesync
