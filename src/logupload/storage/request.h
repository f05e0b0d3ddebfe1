#pragma once
// What the stages of the cloud log pipeline hand each other: the appender's batches go to the
// request processor, which passes one Request per destination (the local files, the log
// service) to that destination's Logger; an outcome comes back, when a caller asks for one, as
// a LogResult on the request's result queue.
//
// NearlogConfig is the configuration every stage is created and reloaded with: the daemon's
// ExecutionConfig and the log folders derived from its write directory.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloudsdk/logs/shapes.h"
#include "commons/chan.h"
#include "commons/error.h"
#include "group/logconfig/configenv.h"

namespace fg::logupload::storage {

struct NearlogConfig {
  std::shared_ptr<const ExecutionConfig> Config;  // never null once made by NewNearlogConfig
  std::string SystemLogRootDir;                   // <write>/var/log/system
  std::string UserLogRootDir;                     // <write>/var/log/user
  std::string SkylogInternalLogDir;               // <write>/var/log/system/nearlog
};

NearlogConfig NewNearlogConfig(ExecutionConfig config);
NearlogConfig NewNearlogConfig(std::shared_ptr<const ExecutionConfig> config);

// One batch bound for one destination. The input is shared, not copied: the processor builds
// it once, the cloud pusher names its group and stream, the merger reads its events.
struct Request {
  std::shared_ptr<cloudsdk::logs::PutLogEventsInput> Input;
  std::string Id;  // the request id of the processor's call (UUID below)
};

// The outcome of one request, offered (never waited for) on its result queue.
struct LogResult {
  std::string Id;
  std::optional<Error> Err;
};

// A request's result queue; null when nobody waits for the outcome.
using ResultQueue = std::shared_ptr<commons::Chan<LogResult>>;

// A new random request id (36-character version-4 UUID text).
std::string UUID();

// How long a drain may take when the caller gives no deadline of its own.
inline constexpr std::chrono::seconds kDefaultDrainBudget{10};

// A destination of the pipeline (the file pusher, the cloud pusher). Safe for concurrent calls.
class Logger {
 public:
  virtual ~Logger() = default;

  // Sends or writes what the destination holds and ends its per-group work. Returns at the
  // deadline at the latest, even when the far side hangs, with an error that says what is not
  // sent yet; that stays where it waits (the cloud pusher's backlogs) and goes later. The
  // destination stays usable throughout.
  virtual Status Drain(std::chrono::steady_clock::time_point deadline) = 0;
  Status Drain() { return Drain(std::chrono::steady_clock::now() + kDefaultDrainBudget); }

  // Takes one request of the given component type ("FerngateSystem", "Lumo"). Never blocks
  // for long and never reports failures here: they go to the result queue (when given) and to
  // the "nearlog" logger. The request's input belongs to the destination from then on (it names
  // it and may move its events out), so the caller keeps no use of it.
  virtual void Log(std::string_view componentType, Request request, ResultQueue done) = 0;

  // Applies a new configuration (a deployment).
  virtual Status ReloadConfig(const NearlogConfig& config) = 0;

  // Asks for what the destination holds of one log group (as Log is given it) to go out soon,
  // without waiting for it: the lines of a process that ended. Nothing by default.
  virtual void SendSoon(std::string_view componentType, std::string_view logGroupName) {
    (void)componentType;
    (void)logGroupName;
  }
};

}  // namespace fg::logupload::storage
