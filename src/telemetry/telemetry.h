#pragma once
// The telemetry event shared by the daemon and the system components, and its line protocol.
//
// A component reports an event by writing one ERROR line that carries "TelemetryEvent "
// followed at once by the event's JSON and nothing after it:
//   ... TelemetryEvent {"TS":"1700000000000","NS":"CloudSpooler","M":[{"N":"DroppedMessageCount","V":2,"U":"Count"}]}
// The pipe log appender puts it on the error descriptor, where the daemon's worker recognises
// it (IsTelemetryLogLine) and hands it to the telemetry agent instead of the log.
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commons/error.h"

namespace fg::logging {
class Logger;
}

namespace fg::telemetry {

struct TelemetryMetric {
  std::string MetricName;  // "N"
  double MetricValue = 0;  // "V"
  std::string MetricUnit;  // "U", left out when empty
};

struct TelemetryEvent {
  std::string TelemetryEventTimeStamp;  // "TS": milliseconds since the epoch, decimal text
  std::string Namespace;                // "NS"
  std::vector<TelemetryMetric> Metrics;  // "M"
};

// {"TS":...,"NS":...,"M":[{"N":...,"V":...,"U":...}]}; fails only for a value JSON cannot hold
// (a non-finite number).
Result<std::string> EncodeTelemetryEvent(const TelemetryEvent& event);

// Decodes and checks one event, in this order: "JSON unmarshalling error with <text>:\n<cause>\n",
// "Incorrect JSON mapping, reconstructed event is nil with <text>:\n<nil>\n" (JSON null),
// "missing telemetry namespace: <text>\n", "missing telemetry timestamp: <text>\n". "TS" is not
// parsed; an event without metrics is accepted; other keys are ignored. <text> is the event's
// text as the cutter shows it (commons::CutToLine: escaped, its start and end past 2.5 KiB).
Result<TelemetryEvent> ParseTelemetryEvent(std::string_view json);

// The marker of a telemetry line.
inline constexpr std::string_view kTelemetryMarker = "TelemetryEvent {";

// The text from the brace of the first "TelemetryEvent {" to the end of the line, when the
// marker is in the line with at least one byte after it. The text is a view into line: a
// temporary string would leave it dangling, so one is refused where it is passed.
std::optional<std::string_view> IsTelemetryLogLine(std::string_view line);
template <class Line>
  requires std::same_as<std::remove_cv_t<Line>, std::string>
std::optional<std::string_view> IsTelemetryLogLine(Line&& line) = delete;

class TelemetryEmitter {
 public:
  virtual ~TelemetryEmitter() = default;
  // Errors: "TelemetryEvent is nil" (no event), "Unable to encode telemetry data: <cause>".
  virtual Status EmitTelemetry(const TelemetryEvent* event) = 0;
};

// The emitter that writes through logger; name is what it is known as.
std::shared_ptr<TelemetryEmitter> NewEmitter(logging::Logger& logger, std::string name);

}  // namespace fg::telemetry
