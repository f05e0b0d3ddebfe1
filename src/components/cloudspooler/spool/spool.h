#pragma once
// The cloud spooler's message spool: the local-to-cloud messages accepted and not yet published,
// oldest first. Two kinds, chosen at start from the environment:
// - in memory (lost with the process): the total Size of the held messages never exceeds the
//   maximum; an Add that would exceed it drops as many oldest messages as needed first;
// - persistent, one SQLite file in WAL with synchronous=1 (survives restarts): the total may
//   grow to 110 % of the maximum; the Add that would exceed that cuts the oldest rows, in one
//   DELETE inside the Add's transaction, down to what leaves the maximum with the new message.
//   Counters (rows, first id, total size) are kept in memory and rebuilt from the table at every
//   start, so add, peek and pop run no aggregate query.
// Dropped messages are counted and reported through the TelemetryManager.
//
// Sizes are the accounting Size of a message (topic plus payload bytes), never the stored bytes.
// A spool does not lock against concurrent callers beyond keeping its own SQLite connection to
// one call at a time: the spooler serialises its calls under its own lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commons/error.h"
#include "logging/logging.h"
#include "telemetry/telemetry.h"

namespace fg::components::cloudspooler::spool {

inline constexpr std::string_view kDefaultLoggerName = "cloud_spooler";
// The logger every package of the cloud spooler shares: MY_FUNCTION_ZRN's, else "cloud_spooler".
logging::Logger& Logger();

inline constexpr int64_t kDefaultMaxSizeBytes = 2621440;
inline constexpr int64_t kMinMaxSizeBytes = 262144;
inline constexpr std::string_view kStorageTypeFileSystem = "FileSystem";
inline constexpr std::chrono::seconds kTelemetryPeriod{300};

struct CloudMessage {
  std::string Topic;
  uint8_t Qos = 0;
  std::string Payload;
  int64_t Size = 0;  // byte length of Topic plus that of Payload
  bool operator==(const CloudMessage&) const = default;
};

class CloudMessageSpool {
 public:
  virtual ~CloudMessageSpool() = default;
  // Stores the message at the back; true when older messages were dropped to make room. On an
  // error nothing changed.
  virtual Result<bool> Add(const CloudMessage& message) = 0;
  virtual int64_t Len() const = 0;
  virtual int64_t MaxSize() const = 0;
  // The oldest message, nothing when empty.
  virtual Result<std::optional<CloudMessage>> Peek() = 0;
  // Removes the oldest message; an empty spool is no error.
  virtual Status Pop() = 0;
  // How many messages have left the front (popped or dropped) since the spool was made. While
  // it is unchanged the front message is the same one, so a publisher pops only the message it
  // published.
  virtual uint64_t Removed() const = 0;
};

// Counts dropped messages and reports them, at most once a period and only when there were any,
// as one event {"Namespace":"CloudSpooler", metric "DroppedMessageCount" (Count)}.
class TelemetryManager {
 public:
  virtual ~TelemetryManager() = default;
  // Adds to the count, saturating at the largest 64-bit value.
  virtual void ScheduleTelemetryForDroppedMessages(uint64_t count) = 0;
  // Lets the reporting task run (once); it starts with the first drop.
  virtual void Start() = 0;
  // Ends it, waiting for it, and clears the count.
  virtual void Stop() = 0;
};

std::shared_ptr<TelemetryManager> NewTelemetryManager(std::shared_ptr<telemetry::TelemetryEmitter> emitter,
                                                      std::chrono::nanoseconds period = kTelemetryPeriod);

// The spool the environment asks for: FG_CONFIG_MAX_SIZE_BYTES (2621440 when unset or not an
// integer, raised to 262144 with a WARN line), FG_CONFIG_STORAGE_TYPE ("FileSystem": the
// persistent spool; anything else: in memory, after deleting the database file and its -shm and
// -wal companions), FG_PERSISTENT_DB_FILE (required for both: "Persistent storage DB file
// location undefined.").
Result<std::unique_ptr<CloudMessageSpool>> SetupSpool(std::shared_ptr<TelemetryManager> telemetry);

std::unique_ptr<CloudMessageSpool> NewInMemorySpool(int64_t maxSize, std::shared_ptr<TelemetryManager> telemetry);

// Opens (creating) the database and its table, rebuilds the counters and, when the stored
// messages exceed maxSize, drops the oldest down to it. Errors read "Failed to set up sqlite
// DB.", "Failed to initialize spool state." or "Unable to resize the spool." with the cause.
Result<std::unique_ptr<CloudMessageSpool>> NewPersistentSpool(int64_t maxSize, const std::string& path,
                                                              std::shared_ptr<TelemetryManager> telemetry);

}  // namespace fg::components::cloudspooler::spool
