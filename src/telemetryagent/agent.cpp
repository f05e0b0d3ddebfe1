#include "telemetryagent/agent.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commons/chan.h"
#include "commons/demand_task.h"
#include "commons/duration.h"
#include "commons/json_writer.h"
#include "commons/task_group.h"
#include "hostmetrics/hostmetrics.h"
#include "logging/logging.h"
#include "logging/task_report.h"

namespace fg::telemetryagent {
namespace {

using logging::NamedErrorString;

constexpr std::string_view kKeySeparator = "-%-";
// Snapshots kept between two uploads; beyond it the oldest is dropped (aggregation far more
// often than publication, with the cloud out of reach).
constexpr std::size_t kMaxSnapshots = 1000;
// Keys of events held in every snapshot and the running total together, between two uploads:
// what bounds the agent's memory when functions invent many metrics and no upload goes out.
constexpr std::size_t kMaxKeysHeld = 20000;
// The drops at intake are said at most this often (and counted in every aggregation run).
constexpr std::chrono::seconds kDropWarningPeriod{60};

std::string unixSeconds(commons::WallTime t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::string readableTime(commons::WallTime t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", std::chrono::floor<std::chrono::seconds>(t));
}


}  // namespace

Result<double> Sum(double current, double value) {
  constexpr double kMax = std::numeric_limits<double>::max();
  if (value > 0 ? current > kMax - value : current < -kMax - value) return Fail("sum overflow");
  return current + value;
}

void AddSystemMetrics(MetricsMap& m) {
  auto& log = logging::GetLogger("runtime");
  auto scan = hostmetrics::ScanProcesses();
  if (!scan) return;  // no process list: no host metrics in this snapshot
  const double cpu = std::isfinite(scan->CpuPercent) ? hostmetrics::RoundTo(scan->CpuPercent, 2) : -1;
  if (scan->CpuMissing) {
    log.Debugf("Ferngate telemetry error:  Unable to get cpu usage for some pid/pids, CPU metrics may be higher than reported");
  }
  const double fds = std::isfinite(scan->FDs) ? scan->FDs : -1;
  if (scan->FDsMissing) {
    log.Debugf("Ferngate telemetry error:  Unable to get fd count for some pid/pids, FD usage may be higher than reported");
  }
  double mem = -1;
  if (auto u = hostmetrics::GetSystemMemUsage()) {
    mem = *u;
  } else {
    log.Errorf("Ferngate telemetry error:  Unable to get system mem usage data.", logging::Err(u.error()));
  }
  const std::string ns(kSystemMetricsNamespace);
  m[{ns, "CpuUsage"}] = {"CpuUsage", cpu, "Percent"};
  m[{ns, "TotalNumberOfFDs"}] = {"TotalNumberOfFDs", fds, "Count"};
  m[{ns, "SystemMemUsage"}] = {"SystemMemUsage", mem, "Megabytes"};
}

Result<std::string> EncodeAggregatedEvent(int64_t ts, std::string_view ns,
                                          const std::vector<const AggregatedMetricsData*>& metrics) {
  commons::JsonWriter w;
  w.BeginObject().Member("TS", ts).Member("NS", ns).Key("M").BeginArray();
  for (const auto* d : metrics) {
    w.BeginObject().Member("N", d->MetricName);
    if (d->Sum != 0) w.Member("Sum", d->Sum);
    if (!d->MetricUnit.empty()) w.Member("U", d->MetricUnit);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish();
}

std::vector<std::size_t> ChunkSizes(std::size_t events, std::size_t totalBytes) {
  const std::size_t chunks = totalBytes / kPayloadTargetBytes + 1;
  const std::size_t per = events / chunks;
  std::vector<std::size_t> out(chunks, per);
  out.back() += events - per * chunks;
  return out;
}

namespace {

class defaultTelemetryAgent final : public TelemetryAgent {
 public:
  explicit defaultTelemetryAgent(AgentDeps deps)
      : clock_(deps.clock ? deps.clock : &commons::RealClock()),
        publish_(std::move(deps.publish)),
        addSystemMetrics_(deps.addSystemMetrics ? std::move(deps.addSystemMetrics) : AddSystemMetrics),
        random_(std::move(deps.randomSeconds)),
        log_(deps.logger ? *deps.logger : logging::GetLogger("runtime")),
        creationTime_(unixSeconds(clock_->WallNow())),
        rng_(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())) {
    queue_.reserve(kEventQueueCapacity);
  }

  ~defaultTelemetryAgent() override { Stop(); }

  void Run() override {
    std::lock_guard s(scheduleMu_);
    const int64_t p = pub_.load();
    if (schedules_ || p <= 0) return;
    startSchedules(randomSeconds(p));
  }

  void Stop() override {
    std::lock_guard s(scheduleMu_);
    stopSchedules();
  }

  bool Enabled() const override { return agg_.load(std::memory_order_relaxed) != 0 && pub_.load(std::memory_order_relaxed) != 0; }

  void SendTelemetryEvent(std::string_view ns, std::string_view metric) override {
    if (!Enabled()) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count();
    telemetry::TelemetryEvent e;
    e.TelemetryEventTimeStamp = std::to_string(ms);
    e.Namespace = ns;
    e.Metrics.push_back(telemetry::TelemetryMetric{std::string(metric), 1, "Count"});
    (void)acceptTelemetryEvent(std::move(e));
  }

  Status AcceptTelemetryLogLine(std::string_view json, std::string_view owner) override {
    auto e = telemetry::ParseTelemetryEvent(json);
    if (!e) return Fail(e.error());
    if (e->Metrics.size() > kMaxMetricsPerEvent) {
      return Failf("telemetry event holds {} metrics; at most {} are taken", e->Metrics.size(), kMaxMetricsPerEvent);
    }
    bool tooLong = e->Namespace.size() > kMaxNameLength;
    for (const auto& m : e->Metrics) tooLong = tooLong || m.MetricName.size() > kMaxNameLength || m.MetricUnit.size() > kMaxNameLength;
    if (tooLong) return Failf("telemetry namespace, metric name or unit longer than {} bytes", kMaxNameLength);
    if (!owner.empty() && e->Namespace != owner) e->Namespace = fmt::format("{}/{}", owner, e->Namespace);
    (void)acceptTelemetryEvent(std::move(*e));
    return Ok();
  }

  bool acceptTelemetryEvent(telemetry::TelemetryEvent event) override {
    std::lock_guard q(queueMu_);
    if (queue_.size() >= kEventQueueCapacity) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queue_.push_back(std::move(event));
    return true;
  }

  uint64_t droppedEvents() const override { return dropped_.load(std::memory_order_relaxed); }

  Status PublishBeforeStop(std::chrono::milliseconds bound) override {
    if (pub_.load() == 0) return Ok();  // telemetry is off: nothing is published
    auto done = std::make_shared<commons::Chan<Status>>(1);
    auto started = finalRuns_.Start("telemetry before the stop", [this, done](std::stop_token) {
      Status st = Ok();
      try {
        aggregate();
        st = upload();
      } catch (const std::exception& e) {
        st = Fail(e.what());
      }
      done->TrySend(std::move(st));
      done->Close();
    });
    if (!started) return started;
    auto result = done->RecvFor(bound);
    if (!result) {
      return Failf("the telemetry published before the stop did not finish within {}",
                   commons::FormatDuration(bound));
    }
    return *result;
  }

  TelemetryConfiguration getMetricsConfig() const override {
    return TelemetryConfiguration{.PublishIntervalSeconds = pub_.load(), .AggregationIntervalSeconds = agg_.load()};
  }

  TelemetryConfiguration metricsConfigUpdate(int64_t aggregationSeconds, int64_t publishSeconds) override {
    std::lock_guard s(scheduleMu_);
    const int64_t oldA = agg_.load(), oldP = pub_.load();
    const int64_t a = checked(aggregationSeconds, oldA, "aggregationIntervalSeconds");
    const int64_t p = checked(publishSeconds, oldP, "publishIntervalSeconds");
    // The schedules end (and are joined) before the intervals change; a run in progress,
    // publishing included, finishes first.
    if (oldP != 0) stopSchedules();
    agg_.store(a);
    pub_.store(p);
    if (p != 0) startSchedules(randomSeconds(p));
    return TelemetryConfiguration{.PublishIntervalSeconds = p, .AggregationIntervalSeconds = a};
  }

  void aggregate() override {
    MetricsMap snapshot;
    // The host scan reads every process of the host: not under the agent lock.
    addSystemMetrics_(snapshot);
    std::vector<telemetry::TelemetryEvent> events;
    events.reserve(kEventQueueCapacity);
    uint64_t dropped = 0;
    {
      std::lock_guard q(queueMu_);
      events.swap(queue_);
      dropped = dropped_.exchange(0, std::memory_order_relaxed);
    }
    const std::string time = unixSeconds(clock_->WallNow());
    std::lock_guard l(mu_);
    if (events.empty()) {
      log_.Debugf("No telemetry data found to aggregate.");
    } else {
      log_.Debugf("Aggregating telemetry data...");
    }
    std::size_t refused = 0;
    auto [it, fresh] = snapshots_.try_emplace(time);
    if (!fresh) {
      // A second run within the same second: its events add to the first run's; the host
      // metrics are the newer ones.
      for (auto& [k, v] : snapshot) it->second[k] = v;
    } else {
      it->second = std::move(snapshot);
    }
    std::size_t hostKeys = 0;
    for (const auto& [k, v] : it->second) hostKeys += k.NameSpace == kSystemMetricsNamespace ? 1 : 0;
    for (const auto& e : events) {
      refused += aggregateHelper(e, it->second, kMaxKeysPerSnapshot + hostKeys);
      refused += aggregateHelper(e, accumulatedMap_, kMaxKeysPerSnapshot);
    }
    if (dropped > 0) {
      // The count of drops always finds room: it is what says that the rest was lost.
      const auto e = droppedEventsEvent(dropped);
      aggregateHelper(e, it->second, 0, true);
      aggregateHelper(e, accumulatedMap_, 0, true);
      warnDropped(dropped);
    }
    if (refused > 0) {
      log_.Warnf("Ferngate telemetry error: too many distinct telemetry metrics; the new ones are dropped.",
                 logging::Uint("dropped", refused), logging::Uint("limit", kMaxKeysPerSnapshot));
    }
    while (snapshots_.size() > kMaxSnapshots) {
      log_.Warnf("Ferngate telemetry error: too many telemetry snapshots wait for an upload; the oldest is dropped.",
                 logging::String("snapshot", snapshots_.begin()->first));
      for (const auto& [k, v] : snapshots_.begin()->second) heldKeys_ -= k.NameSpace == kSystemMetricsNamespace ? 0 : 1;
      snapshots_.erase(snapshots_.begin());
    }
  }

  Status upload() override {
    std::map<std::string, MetricsMap> snapshots;
    MetricsMap accumulated;
    std::deque<std::string> events;
    {
      std::lock_guard l(mu_);
      if (snapshots_.empty() && pending_.empty()) {
        log_.Debugf("No telemetry data found to upload.");
        return Ok();
      }
      snapshots.swap(snapshots_);
      accumulated.swap(accumulatedMap_);
      heldKeys_ = 0;
      events.swap(pending_);
      pendingBytes_ = 0;
    }
    log_.Debugf("Uploading telemetry data...");

    // Payload keys: the time text, "-%-" and the namespace.
    std::map<std::string, std::vector<const AggregatedMetricsData*>> grouped;
    auto group = [&](const std::string& time, const MetricsMap& m) {
      for (const auto& [k, v] : m) grouped[time + std::string(kKeySeparator) + k.NameSpace].push_back(&v);
    };
    group(creationTime_, accumulated);
    for (const auto& [time, m] : snapshots) group(time, m);
    for (const auto& [key, metrics] : grouped) {
      const size_t sep = key.find(kKeySeparator);
      if (sep == std::string::npos) {
        log_.Warnf("Ferngate telemetry error: bad aggregate key, will drop data point.");
        continue;
      }
      const std::string_view time(key.data(), sep);
      const std::string_view ns = std::string_view(key).substr(sep + kKeySeparator.size());
      int64_t ts = 0;
      auto [p, ec] = std::from_chars(time.data(), time.data() + time.size(), ts);
      if (ec != std::errc() || p != time.data() + time.size()) {
        log_.Warnf("Ferngate telemetry error: error convert timestamp to int64, will drop data point.",
                   logging::String("error", fmt::format("the time \"{}\" is not a whole number", time)));
        continue;
      }
      auto json = EncodeAggregatedEvent(ts, ns, metrics);
      if (!json) {
        log_.Warnf("Ferngate telemetry error:  unable to marshal payload to json string.", logging::Err(json.error()));
        log_.Debugf(fmt::format("NameSpace: {} TimeStamp: {}", ns, time));
        continue;
      }
      events.push_back(std::move(*json));
    }

    std::size_t total = 0;
    for (const auto& e : events) total += e.size() + 1;
    const auto sizes = ChunkSizes(events.size(), total);
    std::size_t at = 0;
    for (std::size_t count : sizes) {
      std::string payload = "{\"ADP\":[";
      for (std::size_t i = at; i < at + count; ++i) {
        if (i > at) payload += ',';
        payload += events[i];
      }
      payload += fmt::format("],\"Schema\":\"{}\"}}", kPayloadSchema);
      Status sent = publish_ ? publish_(payload) : Status(Fail("no telemetry publisher"));
      if (!sent) {
        // What was not published waits for the next upload, before anything newer.
        keepPending(std::deque<std::string>(events.begin() + static_cast<std::ptrdiff_t>(at), events.end()));
        log_.Warnf("Ferngate telemetry error: unable to upload telemetry data through shadow.", logging::Err(sent.error()));
        return Fail(sent.error());
      }
      at += count;
    }
    return Ok();
  }

  std::size_t snapshotCount() const override {
    std::lock_guard l(mu_);
    return snapshots_.size();
  }
  std::size_t pendingCount() const override {
    std::lock_guard l(mu_);
    return pending_.size();
  }
  bool schedulesRunning() const override {
    std::lock_guard s(scheduleMu_);
    return schedules_ != nullptr;
  }

 private:
  // An interval as asked, or the current one for -1 (not given) and for a value that is
  // negative or beyond kMaxIntervalSeconds.
  int64_t checked(int64_t asked, int64_t current, std::string_view name) {
    if (asked == -1) return current;
    if (asked < 0 || asked > kMaxIntervalSeconds) {
      log_.Warnf("Ferngate telemetry error: telemetry interval out of range; the current one is kept.",
                 logging::String("interval", name), logging::Int("requested", asked), logging::Int("kept", current),
                 logging::Int("maximum", kMaxIntervalSeconds));
      return current;
    }
    return asked;
  }

  int64_t randomSeconds(int64_t n) {
    if (n <= 1) return 0;
    if (random_) return random_(n);
    std::lock_guard r(rngMu_);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(rng_);
  }

  // Both schedules on one timer: each keeps its own next time, and the clock's timer thread
  // waits for the earlier of them; only a run gets a task (aggregation first when both are due),
  // which sets the timer for the next. The hours between runs hold no thread.
  struct Schedules {
    std::mutex mu;  // before the clock's lock and the task's, never after them
    bool stopped = false;
    bool started = false;  // the start delay has passed
    std::chrono::seconds aggregationPeriod{0}, uploadPeriod{0};
    bool uploads = false;
    commons::SteadyTime nextAggregation{}, nextUpload{};
    std::shared_ptr<commons::Timer> timer;
    std::unique_ptr<commons::DemandTask> runs;
  };

  // Under scheduleMu_, with no schedules running.
  void startSchedules(int64_t delaySeconds) {
    auto s = std::make_shared<Schedules>();
    s->runs = std::make_unique<commons::DemandTask>(
        "telemetry schedules", [this, weak = std::weak_ptr<Schedules>(s)](std::stop_token) {
          if (auto live = weak.lock()) scheduledRun(live);
        },
        commons::TaskGroup::Options{.report = logging::TaskReport(log_)});
    std::lock_guard l(s->mu);
    armLocked(s, std::chrono::seconds(delaySeconds));
    schedules_ = std::move(s);
  }

  // Under scheduleMu_: the timer goes, and a run in progress, publishing included, finishes.
  void stopSchedules() {
    if (!schedules_) return;
    auto s = std::move(schedules_);
    {
      std::lock_guard l(s->mu);
      s->stopped = true;
      if (s->timer) s->timer->Stop();
      s->timer.reset();
    }
    s->runs->Stop();
    s->runs->Wait();
    log_.Infof("Received signal to terminate aggregation schedule");
    log_.Infof("Received signal to terminate upload schedule");
  }

  // Under s.mu: the timer, after `after`, on the clock's thread.
  void armLocked(const std::shared_ptr<Schedules>& s, commons::Duration after) {
    if (s->stopped) return;
    s->timer = clock_->AfterFunc(after, [this, weak = std::weak_ptr<Schedules>(s)] {
      auto live = weak.lock();
      if (!live) return;
      std::lock_guard l(live->mu);
      if (live->stopped) return;
      if (!live->started) {
        // The intervals as they are once the start delay has passed.
        live->started = true;
        int64_t aggregation = agg_.load();
        if (aggregation <= 0) aggregation = kDefaultAggregationIntervalSeconds;
        live->aggregationPeriod = std::chrono::seconds(aggregation);
        live->uploadPeriod = std::chrono::seconds(pub_.load());
        live->uploads = live->uploadPeriod > std::chrono::seconds(0);
        const auto now = clock_->Now();
        live->nextAggregation = now + live->aggregationPeriod;
        live->nextUpload = now + live->uploadPeriod;
        armNextLocked(live);
        return;
      }
      if (auto st = live->runs->Kick(); !st) {
        log_.Errorf("Ferngate telemetry error: unable to start a telemetry schedule.", logging::Err(st.error()));
        // The next due time tries again.
        armNextLocked(live, /*skipDue=*/true);
      }
    });
  }

  // Under s.mu: the timer for the earlier of the two next times; skipDue moves times that have
  // come past now (a run that could not be had is not made up for).
  void armNextLocked(const std::shared_ptr<Schedules>& s, bool skipDue = false) {
    const auto now = clock_->Now();
    if (skipDue) {
      if (s->nextAggregation <= now) s->nextAggregation = std::max(s->nextAggregation + s->aggregationPeriod, now);
      if (s->uploads && s->nextUpload <= now) s->nextUpload = std::max(s->nextUpload + s->uploadPeriod, now);
    }
    const auto next = s->uploads ? std::min(s->nextAggregation, s->nextUpload) : s->nextAggregation;
    armLocked(s, next - now);
  }

  // On the schedules' task: what is due, then the timer for what comes next, whatever the run
  // did (one that throws is logged: the schedules must not end with it).
  void scheduledRun(const std::shared_ptr<Schedules>& s) {
    struct Rearm {
      defaultTelemetryAgent& agent;
      const std::shared_ptr<Schedules>& s;
      ~Rearm() {
        std::lock_guard l(s->mu);
        agent.armNextLocked(s);
      }
    } rearm{*this, s};
    try {
      dueRuns(s);
    } catch (const std::exception& e) {
      log_.Errorf("Ferngate telemetry error: a scheduled telemetry run failed; the schedules go on.",
                  logging::String("errorString", e.what()));
    } catch (...) {
      log_.Errorf("Ferngate telemetry error: a scheduled telemetry run failed; the schedules go on.",
                  logging::String("errorString", "unknown exception"));
    }
  }

  void dueRuns(const std::shared_ptr<Schedules>& s) {
    bool aggregateNow, uploadNow;
    {
      std::lock_guard l(s->mu);
      if (s->stopped) return;
      const auto now = clock_->Now();
      aggregateNow = now >= s->nextAggregation;
      uploadNow = s->uploads && now >= s->nextUpload;
      // A run that took longer than the period does not queue up missed ticks.
      if (aggregateNow) s->nextAggregation = std::max(s->nextAggregation + s->aggregationPeriod, now);
      if (uploadNow) s->nextUpload = std::max(s->nextUpload + s->uploadPeriod, now);
    }
    const std::string at = readableTime(clock_->WallNow());
    if (aggregateNow) {
      log_.Debugf("Checking if there is telemetry data to aggregate at: " + at);
      aggregate();
    }
    if (uploadNow) {
      log_.Debugf("Checking if there is telemetry data to upload at: " + at);
      if (auto st = upload(); !st) {
        log_.Errorf("Ferngate telemetry error: Unable to upload telemetry data.", logging::Err(st.error()));
      }
    }
  }

  telemetry::TelemetryEvent droppedEventsEvent(uint64_t dropped) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count();
    return telemetry::TelemetryEvent{
        .TelemetryEventTimeStamp = std::to_string(ms),
        .Namespace = std::string(kAgentNamespace),
        .Metrics = {{std::string(kDroppedEventsMetric), static_cast<double>(dropped), "Count"}}};
  }

  // Under mu_: one warning a minute at most, with the drops since the last one.
  void warnDropped(uint64_t dropped) {
    unwarnedDrops_ += dropped;
    const auto now = clock_->Now();
    if (lastDropWarning_ && now - *lastDropWarning_ < kDropWarningPeriod) return;
    lastDropWarning_ = now;
    log_.Warnf("Ferngate telemetry error: the telemetry event queue was full; events were dropped.",
               logging::Uint("dropped", unwarnedDrops_), logging::Uint("queueCapacity", kEventQueueCapacity));
    unwarnedDrops_ = 0;
  }

  // Adds one event's metrics into m; the number of metrics refused for want of room.
  // A new key is refused once m holds `room` keys, or the maps all the keys they may hold;
  // `always` takes it in any case.
  std::size_t aggregateHelper(const telemetry::TelemetryEvent& e, MetricsMap& m, std::size_t room, bool always = false) {
    std::size_t refused = 0;
    for (const auto& metric : e.Metrics) {
      MetricsDataKey key{e.Namespace, metric.MetricName};
      auto it = m.find(key);
      if (it == m.end()) {
        if (!always && (m.size() >= room || heldKeys_ >= kMaxKeysHeld)) {
          ++refused;
          continue;
        }
        ++heldKeys_;
        m.emplace(std::move(key), AggregatedMetricsData{metric.MetricName, metric.MetricValue, metric.MetricUnit});
        continue;
      }
      auto s = Sum(it->second.Sum, metric.MetricValue);
      if (!s) {
        log_.Errorf("Ferngate telemetry error: Error aggregating to sum, resetting sum to 0. ", logging::Err(s.error()));
        it->second.Sum = metric.MetricValue;
      } else {
        it->second.Sum = *s;
      }
    }
    return refused;
  }

  void keepPending(std::deque<std::string> unsent) {
    std::lock_guard l(mu_);
    // Older data first.
    for (auto& e : pending_) unsent.push_back(std::move(e));
    pending_.swap(unsent);
    pendingBytes_ = 0;
    for (const auto& e : pending_) pendingBytes_ += e.size();
    std::size_t dropped = 0;
    while (pendingBytes_ > kMaxPendingBytes && !pending_.empty()) {
      pendingBytes_ -= pending_.front().size();
      pending_.pop_front();
      ++dropped;
    }
    if (dropped > 0) {
      log_.Warnf("Ferngate telemetry error: telemetry data waiting for the cloud exceeds its limit; the oldest is dropped.",
                 logging::Uint("droppedEvents", dropped));
    }
  }

  commons::Clock* const clock_;
  const std::function<Status(std::string_view)> publish_;
  const std::function<void(MetricsMap&)> addSystemMetrics_;
  const std::function<int64_t(int64_t)> random_;
  logging::Logger& log_;
  const std::string creationTime_;

  std::atomic<int64_t> agg_{kDefaultAggregationIntervalSeconds};
  std::atomic<int64_t> pub_{kDefaultPublishIntervalSeconds};

  std::mutex queueMu_;
  std::vector<telemetry::TelemetryEvent> queue_;
  std::atomic<uint64_t> dropped_{0};  // added under queueMu_, taken with the queue

  mutable std::mutex mu_;
  std::map<std::string, MetricsMap> snapshots_;
  MetricsMap accumulatedMap_;
  std::size_t heldKeys_ = 0;  // keys of events in snapshots_ and accumulatedMap_
  std::deque<std::string> pending_;
  std::size_t pendingBytes_ = 0;
  std::optional<commons::SteadyTime> lastDropWarning_;  // mu_
  uint64_t unwarnedDrops_ = 0;                           // mu_

  mutable std::mutex scheduleMu_;
  std::shared_ptr<Schedules> schedules_;

  std::mutex rngMu_;
  std::mt19937_64 rng_;

  // Last: the publication before a stop uses everything above, and is joined first.
  commons::TaskGroup finalRuns_{commons::TaskGroup::Options{.report = logging::TaskReport(log_)}};
};

}  // namespace

std::shared_ptr<TelemetryAgent> NewTelemetryAgent(AgentDeps deps) {
  return std::make_shared<defaultTelemetryAgent>(std::move(deps));
}

}  // namespace fg::telemetryagent
