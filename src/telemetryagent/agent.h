#pragma once
// The telemetry agent: counting events of the daemon and of every function process, summed per
// aggregation interval together with the host's metrics, and published on the publication
// interval as JSON payloads {"ADP":[events],"Schema":"2020-06-30"}, each event
// {"TS":<unix seconds>,"NS":<namespace>,"M":[{"N":<name>,"Sum":<sum>,"U":<unit>}]}.
//
// Events arrive through SendTelemetryEvent (the workers' supervisor, the work manager's
// time-outs) and AcceptTelemetryLogLine (a function's ERROR pipe). Producers never wait: an
// event goes into a queue of 1000, and one that finds it full is dropped. Drops are counted:
// each aggregation run reports them as the event {"NS":"TelemetryAgent","M":[{"N":
// "DroppedEventCount","V":<drops since the last run>,"U":"Count"}]} (as the spooler reports
// its own), and says so in a warning at most once a minute. Events of a user
// function are filed under the function's own namespace ("<zrn>/<ns>", or "<zrn>" when the
// event names the function itself), so a function can neither speak for another nor forge the
// system's "SystemMetrics"; an event carries at most kMaxMetricsPerEvent metrics of names of at
// most kMaxNameLength bytes, and a snapshot (and the running total) at most kMaxKeysPerSnapshot
// keys of events, 20,000 in all between two uploads.
//
// Two schedules run while the publication interval is not zero: aggregation (every aggregation
// interval; 0 counts as 3600) and upload (every publication interval), both after one random
// start delay below the publication interval. Both wait on one task of the agent's own group
// (they sleep for hours between short runs: a thread each would only sleep), stopped through its
// stop token and joined when the intervals change and by Stop. When both are due, aggregation
// runs first, so the upload carries its snapshot; one that came due during the other's run runs
// right after it. A run that throws is logged, and the schedules go on with their next time.
//
// An upload takes the data out under the agent lock and publishes outside it. Data that could
// not be published (no cloud connection, the broker gone) stays for the next upload, up to
// kMaxPendingBytes of event JSON (the oldest is dropped beyond that, with a warning).
//
// Lock order: the schedule lock (intervals changing, Run, Stop) before the agent lock (maps,
// pending data); the queue lock is a leaf.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commons/clock.h"
#include "commons/error.h"
#include "telemetry/telemetry.h"

namespace fg::logging {
class Logger;
}

namespace fg::telemetryagent {

inline constexpr int64_t kDefaultAggregationIntervalSeconds = 3600;
inline constexpr int64_t kDefaultPublishIntervalSeconds = 86400;
// Intervals above this are refused: a year.
inline constexpr int64_t kMaxIntervalSeconds = 365LL * 24 * 3600;
inline constexpr std::size_t kEventQueueCapacity = 1000;
inline constexpr std::size_t kMaxMetricsPerEvent = 50;
// The longest namespace, metric name or unit a telemetry line may give.
inline constexpr std::size_t kMaxNameLength = 256;
inline constexpr std::size_t kMaxKeysPerSnapshot = 500;
inline constexpr std::size_t kMaxPendingBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kPayloadTargetBytes = 128000;
inline constexpr std::string_view kSystemMetricsNamespace = "SystemMetrics";
inline constexpr std::string_view kPayloadSchema = "2020-06-30";
// The agent's own count of events dropped at intake.
inline constexpr std::string_view kAgentNamespace = "TelemetryAgent";
inline constexpr std::string_view kDroppedEventsMetric = "DroppedEventCount";
// How long a stop or a daemon restart waits for the last publication.
inline constexpr std::chrono::seconds kPublishBeforeStopBound{2};

struct TelemetryConfiguration {
  int64_t PublishIntervalSeconds = kDefaultPublishIntervalSeconds;
  int64_t AggregationIntervalSeconds = kDefaultAggregationIntervalSeconds;
  bool operator==(const TelemetryConfiguration&) const = default;
};

struct MetricsDataKey {
  std::string NameSpace;
  std::string MetricsName;
  bool operator<(const MetricsDataKey& o) const {
    return NameSpace != o.NameSpace ? NameSpace < o.NameSpace : MetricsName < o.MetricsName;
  }
};

struct AggregatedMetricsData {
  std::string MetricName;  // "N"
  double Sum = 0;          // "Sum", left out when 0
  std::string MetricUnit;  // "U", left out when empty
};

using MetricsMap = std::map<MetricsDataKey, AggregatedMetricsData>;

// Adds one metric value to a sum; "sum overflow" when the result would leave the finite range.
Result<double> Sum(double current, double value);

// Adds the host metrics ("CpuUsage" percent rounded to two decimals, "TotalNumberOfFDs" count,
// "SystemMemUsage" megabytes; -1 for a figure that cannot be read) under "SystemMetrics".
void AddSystemMetrics(MetricsMap& m);

// The JSON of one aggregated event.
Result<std::string> EncodeAggregatedEvent(int64_t ts, std::string_view ns,
                                          const std::vector<const AggregatedMetricsData*>& metrics);

// How the events of one upload are split into payloads: the number of events in each payload,
// in order, for events whose JSON sizes (plus one each) total totalBytes.
std::vector<std::size_t> ChunkSizes(std::size_t events, std::size_t totalBytes);

struct AgentDeps {
  // Time of events and snapshots, the schedules' waits.
  commons::Clock* clock = &commons::RealClock();
  // Sends one payload; an error keeps the payload's data for the next upload. Unset: uploads
  // keep everything.
  std::function<Status(std::string_view payload)> publish;
  // The host metrics of each aggregation run; AddSystemMetrics when empty.
  std::function<void(MetricsMap&)> addSystemMetrics;
  // A whole number of seconds in [0, n-1]; uniform from a clock-seeded source when empty.
  std::function<int64_t(int64_t n)> randomSeconds;
  logging::Logger* logger = nullptr;  // "runtime" when null
};

class TelemetryAgent {
 public:
  virtual ~TelemetryAgent() = default;

  // Starts the two schedules after one random start delay below the publication interval;
  // nothing while the publication interval is 0 or the schedules already run.
  virtual void Run() = 0;
  // Stops the schedules and joins them. Run may start them again.
  virtual void Stop() = 0;
  // Before the process stops or replaces itself: one aggregation and one upload now, while the
  // publication interval is not zero, waited for at most `bound`. What runs past the bound goes
  // on on a task of the agent's own (the process usually ends first). The upload's error; "the
  // telemetry published before the stop did not finish within <bound>" past the bound.
  virtual Status PublishBeforeStop(std::chrono::milliseconds bound) = 0;

  // Both intervals are not zero.
  virtual bool Enabled() const = 0;
  // When Enabled: one event {now in ms, ns, {metric, 1, "Count"}} offered without waiting.
  virtual void SendTelemetryEvent(std::string_view ns, std::string_view metric) = 0;
  // One event's JSON from a telemetry line (ParseTelemetryEvent's errors, "telemetry event
  // holds <n> metrics; at most 50 are taken", "telemetry namespace, metric name or unit longer
  // than 256 bytes"). owner is the ZRN of the user function whose pipe
  // it came from, empty for the system's own components. A full queue drops it (counted, see above).
  virtual Status AcceptTelemetryLogLine(std::string_view json, std::string_view owner) = 0;
  // Offers an event; false when the queue is full (the event is dropped and counted).
  virtual bool acceptTelemetryEvent(telemetry::TelemetryEvent event) = 0;
  // Events dropped at intake and not yet reported by an aggregation run.
  virtual uint64_t droppedEvents() const = 0;

  virtual TelemetryConfiguration getMetricsConfig() const = 0;
  // Applies new intervals: -1 keeps an interval as it is, and so does a negative or
  // out-of-range value (with a warning). Stops, restarts or starts the schedules as the
  // publication interval asks, and returns the intervals now in effect.
  virtual TelemetryConfiguration metricsConfigUpdate(int64_t aggregationSeconds, int64_t publishSeconds) = 0;

  // One aggregation run; one upload run (its error is the publisher's).
  virtual void aggregate() = 0;
  virtual Status upload() = 0;

  // What the next upload holds: snapshots and pending payload events (for tests).
  virtual std::size_t snapshotCount() const = 0;
  virtual std::size_t pendingCount() const = 0;
  virtual bool schedulesRunning() const = 0;
};

std::shared_ptr<TelemetryAgent> NewTelemetryAgent(AgentDeps deps = {});

}  // namespace fg::telemetryagent
