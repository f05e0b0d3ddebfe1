#pragma once
// The telemetry configuration shadow "<core>-fcf": the device cloud keeps the two telemetry
// intervals in its desired state. The shadow takes them from delta and get-accepted documents,
// applies them to the agent one at a time on a task of its own (started when there is something
// to apply or send, ended once there is nothing), reports what is in effect on
// "$zanth/things/<core>-fcf/shadow/update" (QoS 1), and creates the document when the cloud
// answers a get with 404. It is also the agent's publisher: payloads go to
// "$zanth/things/<core>-fts/ferngate/health/json" (QoS 0).
//
// The handlers run on the cloud connection's delivery task: they only file what they read and
// wake or start the task, so they never wait on the agent or on a publish. A report or creation that
// cannot be sent is logged and tried again (1 s, doubling to 60 s) until it goes or a newer
// one replaces it.
//
// Documents: delta {"state":{"telemetryConfiguration":{"publishIntervalSeconds":P,
// "aggregationIntervalSeconds":A}}}; get-accepted {"state":{"desired":{...},"delta":{...}}}
// (only "desired" is read); get-rejected {"code":404}; update
// {"state":{"reported":{...},"desired":{...}}} ("desired" only when the document is created).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "telemetryagent/agent.h"

namespace fg::logging {
class Logger;
}

namespace fg::telemetryagent {

inline constexpr std::size_t kMaxCoreNameLength = 124;

// Publishes on the daemon's own cloud connection; an error when there is none or it failed.
using CloudPublisher = std::function<Status(std::string_view topic, std::string_view payload, uint8_t qos)>;

struct TelemetryShadowDeps {
  std::string ThingZrn;  // the core thing's ZRN
  std::shared_ptr<TelemetryAgent> Agent;
  CloudPublisher Publish;
  logging::Logger* Logger = nullptr;  // "runtime" when null
};

std::string HealthTopic(std::string_view coreName);
std::string ShadowUpdateTopic(std::string_view shadowName);

class TelemetryShadow {
 public:
  virtual ~TelemetryShadow() = default;
  virtual const std::string& ShadowName() const = 0;
  virtual const std::string& CoreName() const = 0;

  virtual Status DeltaHandler(std::string_view topic, std::string_view payload) = 0;
  virtual Status GetAcceptedHandler(std::string_view topic, std::string_view payload) = 0;
  virtual Status GetRejectedHandler(std::string_view topic, std::string_view payload) = 0;

  // One telemetry payload on the health topic; the publisher's error, wrapped as "unable to
  // publish to the topic: <topic>".
  virtual Status Publish(std::string_view payload) = 0;

  // Ends the configuration task and joins it.
  virtual void Stop() = 0;
};

// Errors: "invalid core thing zrn provided: <zrn>", "core name length has exceeded the limit
// length 124", "nil telemetry agent was passed". The configuration task starts with the first
// document that asks for work.
Result<std::shared_ptr<TelemetryShadow>> NewTelemetryShadow(TelemetryShadowDeps deps);

// The agent wired to its shadow, as the daemon runs it.
struct Telemetry {
  std::shared_ptr<TelemetryAgent> Agent;
  std::shared_ptr<TelemetryShadow> Shadow;  // none: telemetry is off for the life of the process
  // Stops the shadow's task and the agent's schedules, joining both.
  void Stop() const {
    if (Shadow) Shadow->Stop();
    if (Agent) Agent->Stop();
  }
};

// Makes the agent, whose publisher is the shadow's Publish, and its shadow (shadowDeps.Agent is
// set here). When the shadow cannot be made it logs "Ferngate telemetry error: unable to create
// telemetry shadow." (fields "core", "error") and the result has no shadow.
Telemetry TelemetryMonitor(AgentDeps agentDeps, TelemetryShadowDeps shadowDeps);

}  // namespace fg::telemetryagent
