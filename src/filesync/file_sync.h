#pragma once
// Keeps one destination file equal to one source file: a copy at start, and another whenever the
// kernel reports that the source was written or replaced. A running sync reads the change
// notifications twice a second on the clock's timer thread, without waiting for them: a file
// that changes seldom holds no thread. Stopping waits only for a look under way.
#include <array>
#include <memory>
#include <string>

#include "commons/error.h"
#include "logging/logging.h"

namespace fg::filesync {

class FileSync {
 public:
  // A sync still running is stopped (its task ended) first.
  virtual ~FileSync() = default;

  // Copies the source to the destination, watches the source and starts the sync task.
  // Starting a running sync only logs that it already runs.
  virtual Status StartSync() = 0;
  // Ends the sync task and closes the watcher; the result is that of closing it. Stopping a
  // sync that does not run only logs it. A stopped sync can be started again.
  virtual Status StopSync() = 0;
  // True between a successful StartSync and the StopSync that ends it.
  virtual bool Running() const = 0;

  // "src=<source>, dst=<destination>".
  virtual std::string String() const = 0;
  // The fields `src` and `dst`; they view this object's paths.
  virtual std::array<logging::Field, 2> LogFields() const = 0;

  virtual const std::string& Source() const = 0;
  virtual const std::string& Destination() const = 0;
};

// A stopped sync of dst from src.
std::unique_ptr<FileSync> NewFileSync(std::string src, std::string dst);

}  // namespace fg::filesync
