#pragma once
// The cloud destination of the log pipeline. It names each request's cloud log group and the
// day's stream, packs each group's requests into uploads (logupload/batching) and sends them in
// order with the stream's sequence token, retrying what the service asks to be retried
// (logupload/sender).
//
// One uploader thread serves every cloud log group: it closes each group's batch on the group's
// merge tick (10 s) or when the batch is full, sends at most one upload per group per send tick
// (200 ms), and runs every call into the log service. Log only packs, on the caller's thread:
// it waits for the uploader only when two closed batches of the group are still unsent, and
// then for at most 500 ms before it drops the request, counts it and says so on "nearlog" at
// WARN (a few lines a minute at most).
//
// Lock: one mutex guards the groups, their batches and queues, the identity and the client; it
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
  std::chrono::milliseconds mergeInterval{10000};
  std::chrono::milliseconds sendInterval{200};
  std::chrono::milliseconds handOffWait{500};
};

struct PusherStats {
  uint64_t droppedRequests = 0;  // never sent: no room, unusable names, a drain's deadline
  uint64_t droppedEvents = 0;
  uint64_t uploads = 0;          // uploads the service accepted
  uint64_t groups = 0;           // cloud log groups with work now
};

class CloudPusher : public storage::Logger {
 public:
  virtual PusherStats Stats() const = 0;
};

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
