#pragma once
// Telemetry of the system components: an event is written as one ERROR line "TelemetryEvent "
// followed by its JSON, which the pipe log appender puts on the error descriptor, where the
// daemon's worker recognises it and hands it to the telemetry agent instead of the log.
#include <memory>
#include <string>
#include <vector>

#include "commons/error.h"

namespace fg::logging {
class Logger;
}

namespace fg::telemetry {

struct TelemetryMetric {
  std::string MetricName;
  double MetricValue = 0;
  std::string MetricUnit;
};

struct TelemetryEvent {
  std::string TelemetryEventTimeStamp;  // milliseconds since the epoch, decimal text
  std::string Namespace;
  std::vector<TelemetryMetric> Metrics;
};

// {"TelemetryEventTimeStamp":...,"Namespace":...,"Metrics":[{"MetricName":...,"MetricValue":
// ...,"MetricUnit":...}]}; fails only for a value JSON cannot hold (a non-finite number).
Result<std::string> EncodeTelemetryEvent(const TelemetryEvent& event);

class TelemetryEmitter {
 public:
  virtual ~TelemetryEmitter() = default;
  // Errors: "TelemetryEvent is nil" (no event), "Unable to encode telemetry data: <cause>".
  virtual Status EmitTelemetry(const TelemetryEvent* event) = 0;
};

// The emitter that writes through logger; name is what it is known as.
std::shared_ptr<TelemetryEmitter> NewEmitter(logging::Logger& logger, std::string name);

}  // namespace fg::telemetry
