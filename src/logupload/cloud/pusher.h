#pragma once
// The cloud destination of the log pipeline. It names each request's cloud log group and the
// day's stream, packs each group's requests into uploads (logupload/batching) and sends them in
// order with the stream's sequence token, retrying what the service asks to be retried
// (logupload/sender).
//
// Each cloud log group is sent on its own: a few sender threads (PusherOptions::maxSenders,
// started while there is work) take turns over the groups, one upload of a group at a time, at
// most one per group per send tick (200 ms), and never hold a group's turn for another: a group
// whose service call hangs holds one sender, and the other groups go on on the others. A group
// closes its batch on its merge tick (10 s), when the batch is full, or when asked to send soon
// (SendSoon, a drain).
//
// Log only packs, on the caller's thread, and never waits. What a group cannot send now (the
// service does not answer, is unavailable or throttles) stays in the group's backlog, in order,
// and is sent once the service answers again; the backlog is bounded by bytes and by age
// (backlogBytes, backlogAge), and beyond the bound its oldest batches are dropped, counted
// (Dropped) and said on "nearlog" at WARN, once a minute per group at most.
//
// Lock: one mutex guards the groups, their batches and backlogs, the identity and the client; it
// is taken after the request processor's lock and never held across a call into the service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commons/clock.h"
#include "commons/error.h"
#include "logupload/storage/request.h"

namespace fg::cloudsdk::logs {
class SkylogsAPI;
}  // namespace fg::cloudsdk::logs

namespace fg::httpclient {
class HttpClient;
}  // namespace fg::httpclient

namespace fg::logupload::cloud {

// What a log client is made for: the daemon's configuration (its token exchange endpoint,
// FIPS mode), the group's region (checked against its pattern) and, in FIPS mode, the log
// service's FIPS endpoint for it (else empty: the region's usual one).
struct LogClientSettings {
  std::shared_ptr<const ExecutionConfig> config;
  std::string region;
  std::string endpoint;
};

using LogClientMaker =
    std::function<Result<std::shared_ptr<cloudsdk::logs::SkylogsAPI>>(const LogClientSettings& settings)>;

// A maker over today's core log client (cloudsdk/corelogs): the token exchange at the
// configuration's endpoint through http, which presents the core's certificate; the log service
// at the settings' endpoint when there is one.
LogClientMaker CoreLogClientMaker(std::shared_ptr<const httpclient::HttpClient> http, int maxRetries = 3);

struct PusherOptions {
  LogClientMaker makeClient;
  // The time that names streams (UTC date); null: the system clock.
  std::function<commons::WallTime()> utcNow;
  // What the backlog's age, the merge and send ticks and the retry waits are measured on; null:
  // the real clock. The senders look at it again on their next wake (a request, a send's end, a
  // tick), so a clock moved by hand takes effect then.
  commons::Clock* clock = nullptr;
  std::chrono::milliseconds mergeInterval{10000};
  std::chrono::milliseconds sendInterval{200};
  // What a group keeps while the service does not take it: its oldest batches go beyond either.
  int64_t backlogBytes = int64_t{2} << 20;
  std::chrono::milliseconds backlogAge{std::chrono::hours(2)};
  // The longest wait before a kept batch is tried again (the wait doubles from sendInterval).
  std::chrono::milliseconds retryBackoffMax{30000};
  // Sender threads at most; each ends after idleSender without work.
  std::size_t maxSenders = 4;
  std::chrono::milliseconds idleSender{30000};
};

// Records that will never reach the log service, since the start.
struct DropCounts {
  uint64_t events = 0;
  uint64_t requests = 0;
};

struct PusherStats {
  uint64_t droppedRequests = 0;  // never sent: the backlog's bound, refused batches, unusable names
  uint64_t droppedEvents = 0;
  uint64_t uploads = 0;          // uploads the service accepted
  uint64_t groups = 0;           // cloud log groups with work now
  uint64_t backlogBytes = 0;     // counted bytes waiting in the groups' backlogs
  uint64_t senders = 0;          // sender threads now
};

class CloudPusher : public storage::Logger {
 public:
  virtual PusherStats Stats() const = 0;
  virtual DropCounts Dropped() const = 0;
};

// What the process's pusher (NewZANTHSkylogLogger) has dropped; zero while there is none.
DropCounts ProcessDropped();

// A pusher of its own. Fails, when the group's logging rules send anything to the cloud, on a
// core thing ZRN without a usable thing name ("Nearlog failed to derive the name of the Core
// from config.json, error: %s"), a group ZRN that does not match ("Nearlog failed to extract
// accountId and groupId from groupZrn, error: %v") or a region that does not match; and on a
// client that cannot be made ("failed to initialize ZANTH Skylog session, error: %v").
Result<std::shared_ptr<CloudPusher>> NewCloudPusher(const storage::NearlogConfig& config, PusherOptions options);

// The process's pusher: the first successful call opens the pipeline's own log file
// ("nearlog.log" in the internal log folder, on the "nearlog" logger as "FILE") and builds the
// pusher; later calls return it and ignore their arguments. A failed call is not remembered: the
// next one (the next deployment) tries again.
Result<std::shared_ptr<storage::Logger>> NewZANTHSkylogLogger(const storage::NearlogConfig& config,
                                                              PusherOptions options);

}  // namespace fg::logupload::cloud
