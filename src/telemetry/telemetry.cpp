#include "telemetry/telemetry.h"

#include "commons/json_writer.h"
#include "logging/logging.h"

namespace fg::telemetry {

Result<std::string> EncodeTelemetryEvent(const TelemetryEvent& event) {
  commons::JsonWriter w;
  w.BeginObject()
      .Member("TelemetryEventTimeStamp", event.TelemetryEventTimeStamp)
      .Member("Namespace", event.Namespace)
      .Key("Metrics")
      .BeginArray();
  for (const auto& m : event.Metrics) {
    w.BeginObject()
        .Member("MetricName", m.MetricName)
        .Member("MetricValue", m.MetricValue)
        .Member("MetricUnit", m.MetricUnit)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish();
}

namespace {

class emitterT final : public TelemetryEmitter {
 public:
  emitterT(logging::Logger& logger, std::string name) : logger_(logger), emitterName_(std::move(name)) {}

  Status EmitTelemetry(const TelemetryEvent* event) override {
    if (!event) return Fail("TelemetryEvent is nil");
    auto json = EncodeTelemetryEvent(*event);
    if (!json) return Failf("Unable to encode telemetry data: {}", json.error().Message());
    logger_.Error("TelemetryEvent {}", *json);
    return Ok();
  }

 private:
  logging::Logger& logger_;
  std::string emitterName_;
};

}  // namespace

std::shared_ptr<TelemetryEmitter> NewEmitter(logging::Logger& logger, std::string name) {
  return std::make_shared<emitterT>(logger, std::move(name));
}

}  // namespace fg::telemetry
