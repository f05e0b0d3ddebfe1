/*
 * Applies interval changes that arrive as cloud shadow messages to the telemetry agent, reports
 * the intervals then in effect, and gives the agent its way to publish payloads. The message
 * handlers parse JSON, file a request under the state lock, put a token in a one-slot channel and
 * see that the configuration task runs. That task takes the request, calls the agent, and keeps
 * sending the resulting document until the publisher takes it, a newer one replaces it or the
 * shadow stops. The agent and its shadow need each other, so TelemetryMonitor makes the agent
 * first and connects its publisher afterwards.
 */
#include "telemetryagent/shadow.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "commons/chan.h"
#include "commons/json.h"
#include "commons/json_writer.h"
#include "commons/task_group.h"
#include "logging/logging.h"
#include "logging/task_report.h"

namespace fg::telemetryagent {
namespace {

using logging::Int;
using logging::String;

// The agent's metricsConfigUpdate reads the same value as "keep this interval", so an absent field
// is passed on without translation.
constexpr int64_t kAbsent = -1;
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::seconds(60);

// The thing name at the end of a core's ZRN: "core1" for "zrn:zanth:ivrel:r1:1:thing/core1". The
// pattern needs at least one character there, so an empty result can only mean that the ZRN did
// not match.
std::string thingNameOfZrn(std::string_view zrn) {
  static const RE2 re(R"(^zrn:zanth(?:-[a-z]+)*:ivrel:[a-zA-Z0-9-]+:[0-9]+:thing\/(?P<thingId>[a-zA-Z0-9-_:]+)$)");
  std::string thing;
  if (!RE2::FullMatch(zrn, re, &thing)) return {};
  return thing;
}

struct Intervals {
  int64_t Aggregation = kAbsent;
  int64_t Publish = kAbsent;
  bool operator==(const Intervals&) const = default;
};

// The two intervals of a "telemetryConfiguration" object; kAbsent for one that is not there.
Result<Intervals> intervalsOf(const commons::JsonValue& v) {
  Intervals out;
  auto conf = v.Get("telemetryConfiguration");
  auto a = conf.GetOptional<int64_t>("aggregationIntervalSeconds");
  // An error in either field fails the whole message, so half a request is never filed.
  if (!a) return Fail(a.error());
  auto p = conf.GetOptional<int64_t>("publishIntervalSeconds");
  if (!p) return Fail(p.error());
  if (*a) out.Aggregation = **a;
  if (*p) out.Publish = **p;
  return out;
}

void writeConfiguration(commons::JsonWriter& w, std::string_view key, const TelemetryConfiguration& c) {
  w.Key(key).BeginObject().Key("telemetryConfiguration").BeginObject();
  w.Member("publishIntervalSeconds", c.PublishIntervalSeconds)
      .Member("aggregationIntervalSeconds", c.AggregationIntervalSeconds);
  w.EndObject().EndObject();
}

// With the default intervals and no desired part this gives
// {"state":{"reported":{"telemetryConfiguration":{"publishIntervalSeconds":86400,"aggregationIntervalSeconds":3600}}}}.
Result<std::string> updateDocument(const TelemetryConfiguration& reported, const std::optional<TelemetryConfiguration>& desired) {
  commons::JsonWriter w;
  w.BeginObject().Key("state").BeginObject();
  writeConfiguration(w, "reported", reported);
  if (desired) writeConfiguration(w, "desired", *desired);
  w.EndObject().EndObject();
  return w.Finish();
}

class telemetryShadow final : public TelemetryShadow, public std::enable_shared_from_this<telemetryShadow> {
 public:
  telemetryShadow(TelemetryShadowDeps deps, std::string coreName)
      : coreName_(std::move(coreName)),
        shadowName_(coreName_ + "-fcf"),
        agent_(std::move(deps.Agent)),
        publish_(std::move(deps.Publish)),
        log_(deps.Logger ? *deps.Logger : logging::GetLogger("runtime")) {}

  // Joins the configuration task, which holds a bare this pointer, before the fields go away.
  ~telemetryShadow() override { Stop(); }

  // Starts the configuration task unless it runs: it runs only while there is something to apply
  // or to send (configurations come seldom, and a thread that waited for them would only sleep).
  void kick() {
    {
      std::lock_guard l(mu_);
      if (taskRunning_ || stopped_) return;
      // Set under the lock and before the task starts, so two handlers kicking at once cannot both
      // start one.
      taskRunning_ = true;
    }
    auto st = tasks_.Start("telemetry configuration", [this](std::stop_token tok) { run(tok); });
    if (!st) {
      // What was filed stays filed for the next update.
      log_.Errorf("Ferngate telemetry error: unable to start the telemetry configuration task.", logging::Err(st.error()));
      std::lock_guard l(mu_);
      taskRunning_ = false;
    }
  }

  const std::string& ShadowName() const override { return shadowName_; }
  const std::string& CoreName() const override { return coreName_; }

  Status DeltaHandler(std::string_view, std::string_view payload) override {
    log_.Infof("Start to process new metrics config messages from the cloud.");
    log_.Debugf("Received metrics config shadow data.", String("payload", payload));
    auto doc = commons::json::Parse(payload);
    if (!doc) return Fail(doc.error());
    // A delta has the configuration directly under "state"; the document GetAcceptedHandler reads
    // has it under "state", "desired".
    auto in = intervalsOf(doc->Get("state"));
    if (!in) return Fail(in.error());
    if (in->Aggregation == kAbsent && in->Publish == kAbsent) {
      log_.Debugf("Skipping metrics config update as there is no change in interval.",
                  Int("aggregationIntervalSeconds", in->Aggregation), Int("publishIntervalSeconds", in->Publish));
    } else {
      updatePendingMetricsConfigChange(*in);
      kick();
    }
    log_.Infof("End processing metrics config messages from the cloud.");
    return Ok();
  }

  Status GetAcceptedHandler(std::string_view, std::string_view payload) override {
    auto doc = commons::json::Parse(payload);
    if (!doc) return Fail(doc.error());
    auto in = intervalsOf(doc->Get("state").Get("desired"));
    if (!in) return Fail(in.error());
    if (in->Aggregation != kAbsent || in->Publish != kAbsent) {
      updatePendingMetricsConfigChange(*in);
      kick();
    }
    return Ok();
  }

  Status GetRejectedHandler(std::string_view, std::string_view payload) override {
    auto doc = commons::json::Parse(payload);
    if (!doc) return Fail(doc.error());
    auto code = doc->GetOptional<int64_t>("code");
    if (!code) return Fail(code.error());
    if (*code != 404) return Ok();
    // The cloud holds no such shadow: the task creates it, off the delivery task.
    {
      std::lock_guard l(mu_);
      // Filed before the token is sent: if the channel is full, the token in it has yet to be
      // taken, and the task looks at this flag after taking it.
      createOwed_ = true;
    }
    (void)updateAvailable_.TrySend(true);
    kick();
    return Ok();
  }

  // Reached from the agent's uploads through the publisher set in TelemetryMonitor. It reads only
  // const fields and so takes no state lock; its error makes the agent keep the data for the next
  // upload.
  Status Publish(std::string_view payload) override {
    const std::string topic = HealthTopic(coreName_);
    Status st = publish_ ? publish_(topic, payload, 0) : Status(Fail("no cloud connection"));
    if (!st) return Fail(Error::Wrap("unable to publish to the topic: " + topic, st.error()));
    log_.Debugf("Publishing to the topic", String("topic", topic), String("data", payload));
    return Ok();
  }

  void Stop() override {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    // Outside the state lock, because the task needs that lock to finish and Wait would otherwise
    // block on it.
    tasks_.Stop();
    tasks_.Wait();
  }

 private:
  void updatePendingMetricsConfigChange(const Intervals& in) {
    std::lock_guard l(mu_);
    const auto fields = [&] {
      return std::array{Int("aggregationIntervalSeconds", in.Aggregation), Int("publishIntervalSeconds", in.Publish)};
    }();
    log_.Infof("Updating with update request.", fields[0], fields[1]);
    // current_ stays set after its run, so a repeat of the configuration last taken is dropped
    // too, not only one still being applied.
    if (current_ && *current_ == in) {
      log_.Infof("The incoming metrics config is already in progress. Abandon this request.");
      return;
    }
    if (pending_ && *pending_ == in) {
      log_.Infof("The incoming metrics config is already pending. Abandon this request.");
      return;
    }
    if (pending_) {
      const std::string previous = fmt::format(
          R"("previousMetricsConfigUpdate":{{"aggregationIntervalSeconds":{},"publishIntervalSeconds":{}}})",
          pending_->Aggregation, pending_->Publish);
      log_.Infof("There's a newer metrics config update change. We will abandon the previous pending update and set "
                 "its update status to failure.",
                 fields[0], fields[1], logging::Encoded(previous));
    }
    // The newest request replaces the pending one whole, without merging fields; of several filed
    // while the task is busy, only the last is applied.
    pending_ = in;
    log_.Infof("Config update is in pending state.", fields[0], fields[1]);
    (void)updateAvailable_.TrySend(true);
  }

  // The configuration task: applies what is filed, one at a time, and sends what is owed to
  // the cloud until it is sent; it ends once nothing is filed or owed.
  void run(std::stop_token st) {
    std::optional<std::string> owed;  // the update document not yet sent
    auto retry = kFirstRetry;
    while (!st.stop_requested()) {
      std::optional<bool> woke;
      if (owed) {
        // While a document is owed, this wait is also the retry timer: a token ends it early, a
        // time-out leaves woke empty, and in both cases a send follows below.
        woke = updateAvailable_.RecvFor(retry, st);
      } else if (woke = updateAvailable_.TryRecv(); !woke) {
        // What a handler files (under the state lock) before this look is taken here; what it
        // files after finds the task ended and starts the next.
        std::lock_guard l(mu_);
        if (updateAvailable_.Size() == 0 && !pending_ && !createOwed_) {
          taskRunning_ = false;
          return;
        }
        // Something was filed after the TryRecv above; its token is in the channel or about to be,
        // and a later turn takes it.
        continue;
      }
      // A stop that came during the wait must not begin another change of the agent's schedules.
      if (st.stop_requested()) break;
      std::optional<Intervals> next;
      bool create = false;
      {
        std::lock_guard l(mu_);
        if (pending_) {
          // Moved within one hold of the lock, so a handler comparing its request finds this one
          // as pending or as current, never as neither.
          current_ = pending_;
          next = pending_;
          pending_.reset();
        }
        create = std::exchange(createOwed_, false);
      }
      // The agent is called without the state lock, since changing intervals joins its schedules;
      // handlers can file meanwhile. Applying comes before creating, so a created document holds
      // the new intervals.
      if (next) {
        if (auto doc = executeMetricsConfigUpdate(*next)) {
          owed = std::move(*doc);
          retry = kFirstRetry;
        }
      }
      if (create) {
        const auto c = agent_->getMetricsConfig();
        auto doc = updateDocument(c, c);
        if (!doc) {
          log_.Warnf("Ferngate telemetry error: unable to marshal payload to json string.",
                     logging::NamedErrorString("errorString", doc.error()));
        } else {
          // Carries what is in effect as reported and desired: it replaces a report owed.
          owed = std::move(*doc);
          retry = kFirstRetry;
        }
      }
      // A token may find nothing filed, when an earlier turn already took what it announced.
      if (!owed) continue;
      if (updateShadow(*owed)) {
        owed.reset();
        retry = kFirstRetry;
        continue;
      }
      // Only a wait that timed out doubles the delay. The first failure, right after a token,
      // leaves it at 1, so the waits run 1, 2, 4, 8, 16, 32 and then 60 seconds, 64 being cut to
      // the limit.
      if (!woke) retry = std::min<std::chrono::seconds>(retry * 2, kMaxRetry);
    }
    log_.Infof("Received signal to terminate shadow");
    std::lock_guard l(mu_);
    taskRunning_ = false;
  }

  // Applies one configuration; the report document of what is now in effect.
  std::optional<std::string> executeMetricsConfigUpdate(const Intervals& in) {
    log_.Infof("Start metrics config updating.", Int("aggregationIntervalSeconds", in.Aggregation),
               Int("publishIntervalSeconds", in.Publish));
    // The answer can differ from the request: aggregation -1 and publication 600 over 3600 and
    // 86400 gives 3600 and 600, and those are reported.
    const auto applied = agent_->metricsConfigUpdate(in.Aggregation, in.Publish);
    log_.Infof("Metric config update succeeded.");
    auto doc = updateDocument(applied, std::nullopt);
    if (!doc) {
      log_.Warnf("Ferngate telemetry error: unable to marshal payload to json string.",
                 logging::NamedErrorString("errorString", doc.error()));
      return std::nullopt;
    }
    return std::move(*doc);
  }

  // False makes run keep the document and try again; an unset publisher counts as a failure like
  // any other.
  bool updateShadow(const std::string& doc) {
    const std::string topic = ShadowUpdateTopic(shadowName_);
    log_.Debugf("Report config update to the topic", String("topic", topic), String("data", doc));
    Status st = publish_ ? publish_(topic, doc, 1) : Status(Fail("no cloud connection"));
    if (!st) {
      log_.Warnf("Ferngate telemetry error: unable to report the telemetry configuration to the cloud; it is sent "
                 "again.",
                 logging::NamedErrorString("errorString", st.error()));
      return false;
    }
    log_.Infof("Update metric config reported to the cloud.");
    return true;
  }

  // Declared before shadowName_, which is built from this field because the constructor's
  // parameter has been moved from by then.
  const std::string coreName_;
  const std::string shadowName_;
  const std::shared_ptr<TelemetryAgent> agent_;
  const CloudPublisher publish_;
  logging::Logger& log_;

  std::mutex mu_;  // the state lock: current_, pending_, createOwed_, taskRunning_, stopped_
  std::optional<Intervals> current_;
  std::optional<Intervals> pending_;
  bool createOwed_ = false;
  bool taskRunning_ = false;  // the configuration task runs, or is being started
  bool stopped_ = false;
  // One slot is enough: a token says only that something is filed, and the task reads the state
  // itself, so a TrySend refused by a full channel loses nothing.
  commons::Chan<bool> updateAvailable_{1};

  // Declared last, so it is destroyed before the state its task uses.
  commons::TaskGroup tasks_{commons::TaskGroup::Options{.name = "telemetry shadow"}};
};

}  // namespace

std::string HealthTopic(std::string_view coreName) {
  return fmt::format("$zanth/things/{}-fts/ferngate/health/json", coreName);
}
// Core "core1" has the shadow name "core1-fcf", which gives
// "$zanth/things/core1-fcf/shadow/update".
std::string ShadowUpdateTopic(std::string_view shadowName) {
  return fmt::format("$zanth/things/{}/shadow/update", shadowName);
}

Result<std::shared_ptr<TelemetryShadow>> NewTelemetryShadow(TelemetryShadowDeps deps) {
  const std::string thing = thingNameOfZrn(deps.ThingZrn);
  if (thing.empty()) return Fail("invalid core thing zrn provided: " + deps.ThingZrn);
  if (thing.size() > kMaxCoreNameLength) return Failf("core name length has exceeded the limit length {}", kMaxCoreNameLength);
  // The task calls the agent without a null check, so a missing one is refused here. An unset
  // publisher is accepted; sends then fail with "no cloud connection".
  if (!deps.Agent) return Fail("nil telemetry agent was passed");
  auto s = std::make_shared<telemetryShadow>(std::move(deps), thing);
  return std::shared_ptr<TelemetryShadow>(std::move(s));
}

Telemetry TelemetryMonitor(AgentDeps agentDeps, TelemetryShadowDeps shadowDeps) {
  // The agent publishes through its shadow, which is made after it.
  struct slot {
    std::mutex mu;
    // Weak, because the shadow owns the agent and the agent owns the publisher that holds this
    // slot; a shared pointer would close the circle and neither would be freed.
    std::weak_ptr<TelemetryShadow> shadow;
  };
  auto publisher = std::make_shared<slot>();
  agentDeps.publish = [publisher](std::string_view payload) -> Status {
    std::shared_ptr<TelemetryShadow> s;
    {
      // Held only to copy the pointer, so a slow publication does not keep the slot locked.
      std::lock_guard l(publisher->mu);
      s = publisher->shadow.lock();
    }
    if (!s) return Fail("no telemetry shadow");
    return s->Publish(payload);
  };
  logging::Logger& log = shadowDeps.Logger ? *shadowDeps.Logger : logging::GetLogger("runtime");
  Telemetry t;
  t.Agent = NewTelemetryAgent(std::move(agentDeps));
  // Copied for the error log below, since shadowDeps is moved away before it.
  const std::string core = shadowDeps.ThingZrn;
  shadowDeps.Agent = t.Agent;
  auto shadow = NewTelemetryShadow(std::move(shadowDeps));
  if (!shadow) {
    log.Errorf("Ferngate telemetry error: unable to create telemetry shadow.", String("core", core),
               logging::Err(shadow.error()));
    // The agent is returned without a shadow: its uploads fail with "no telemetry shadow" and keep
    // their data.
    return t;
  }
  t.Shadow = *shadow;
  std::lock_guard l(publisher->mu);
  publisher->shadow = t.Shadow;
  return t;
}

}  // namespace fg::telemetryagent
