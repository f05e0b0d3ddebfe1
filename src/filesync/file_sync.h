#pragma once
// Keeps one destination file equal to one source file: a copy at start, and another whenever the
// kernel reports that the source was written or replaced. One task per running sync reads the
// change notifications; stopping wakes it through its own descriptor, so it never stays blocked.
#include <array>
#include <memory>
#include <string>

#include "commons/error.h"
#include "logging/logging.h"

namespace fg::filesync {

class FileSync {
 public:
  FileSync(std::string src, std::string dst);
  // A sync still running is stopped (its task ended) first.
  ~FileSync();
  FileSync(const FileSync&) = delete;
  FileSync& operator=(const FileSync&) = delete;

  // Copies the source to the destination, watches the source and starts the sync task.
  // Starting a running sync only logs that it already runs.
  Status StartSync();
  // Ends the sync task and closes the watcher; the result is that of closing it. Stopping a
  // sync that does not run only logs it. A stopped sync can be started again.
  Status StopSync();
  // True between a successful StartSync and the StopSync that ends it.
  bool Running() const { return watcher != nullptr; }

  // "src=<source>, dst=<destination>".
  std::string String() const;
  // The fields `src` and `dst`; they view this object's paths.
  std::array<logging::Field, 2> LogFields() const;

  const std::string Src;
  const std::string Dst;

 private:
  struct Watcher;
  // Present exactly while the sync runs; owns the notification descriptor, the wake-up
  // descriptor through which the stop request (`done`) reaches the task, and the task itself.
  std::unique_ptr<Watcher> watcher;
};

}  // namespace fg::filesync
