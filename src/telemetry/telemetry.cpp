/*
 * Turns telemetry events into JSON and back, and finds them inside log lines. On the sending side
 * an emitter encodes an event and logs it at ERROR behind a marker; on the receiving side
 * IsTelemetryLogLine cuts the JSON out of such a line and ParseTelemetryEvent decodes and checks
 * it. The two sides share no state and agree only through the marker and the short keys.
 */
#include "telemetry/telemetry.h"

#include <fmt/format.h>

#include "commons/json.h"
#include "commons/json_writer.h"
#include "commons/quote.h"
#include "logging/logging.h"

namespace fg::telemetry {

Result<std::string> EncodeTelemetryEvent(const TelemetryEvent& event) {
  commons::JsonWriter w;
  w.BeginObject().Member("TS", event.TelemetryEventTimeStamp).Member("NS", event.Namespace).Key("M").BeginArray();
  for (const auto& m : event.Metrics) {
    w.BeginObject().Member("N", m.MetricName).Member("V", m.MetricValue);
    if (!m.MetricUnit.empty()) w.Member("U", m.MetricUnit);
    w.EndObject();
  }
  w.EndArray().EndObject();
  // No call above is checked, so Finish is where an encoding failure comes out.
  return w.Finish();
}

namespace {

// How much of an event's text an error quotes: its start and its end, escaped.
constexpr size_t kQuotedHead = 2048, kQuotedTail = 512;

}  // namespace

// The fields are decoded before the empty checks, so a malformed metric is reported ahead of an
// empty namespace. With both NS and TS empty, the error names the namespace.
Result<TelemetryEvent> ParseTelemetryEvent(std::string_view raw) {
  // Whatever process wrote the line chose the text: the errors quote it escaped and cut, so that
  // neither its controls nor its length reach a log line as they came.
  auto quoted = [&] { return commons::CutToLine(raw, kQuotedHead, kQuotedTail, "the event"); };
  auto unmarshalError = [&](const Error& cause) {
    return Error(fmt::format("JSON unmarshalling error with {}:\n{}\n", quoted(), cause.Message()));
  };
  auto doc = commons::json::Parse(raw);
  if (!doc) return Fail(unmarshalError(doc.error()));
  // A JSON null is valid text, and is caught here to get its own message instead of the type error
  // below.
  if (doc->IsNull()) {
    return Fail(fmt::format("Incorrect JSON mapping, reconstructed event is nil with {}:\n<nil>\n", quoted()));
  }
  if (!doc->IsObject()) return Fail(unmarshalError(Error(fmt::format("cannot read a JSON {} as an event", doc->TypeName()))));
  TelemetryEvent e;
  auto ts = doc->GetString("TS");
  if (!ts) return Fail(unmarshalError(ts.error()));
  auto ns = doc->GetString("NS");
  if (!ns) return Fail(unmarshalError(ns.error()));
  auto metrics = doc->Get("M").Items();
  if (!metrics) return Fail(unmarshalError(metrics.error()));
  e.Metrics.reserve(metrics->size());
  for (const auto& m : *metrics) {
    auto name = m.GetString("N");
    if (!name) return Fail(unmarshalError(name.error()));
    auto value = m.GetDouble("V");
    if (!value) return Fail(unmarshalError(value.error()));
    auto unit = m.GetString("U");
    if (!unit) return Fail(unmarshalError(unit.error()));
    e.Metrics.push_back(TelemetryMetric{std::move(*name), *value, std::move(*unit)});
  }
  e.TelemetryEventTimeStamp = std::move(*ts);
  e.Namespace = std::move(*ns);
  if (e.Namespace.empty()) return Fail(fmt::format("missing telemetry namespace: {}\n", quoted()));
  if (e.TelemetryEventTimeStamp.empty()) return Fail(fmt::format("missing telemetry timestamp: {}\n", quoted()));
  return e;
}

std::optional<std::string_view> IsTelemetryLogLine(std::string_view line) {
  // The marker counts only with at least one byte after it.
  if (line.size() <= kTelemetryMarker.size()) return std::nullopt;
  // Leaving the last byte out of the search skips a marker that ends the line. In "x
  // TelemetryEvent {}" the marker is found at 2 and is 16 bytes long, so the view starts at 2 + 16
  // - 1 = 17, on the brace.
  const size_t at = line.substr(0, line.size() - 1).find(kTelemetryMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at + kTelemetryMarker.size() - 1);
}

namespace {

class emitterT final : public TelemetryEmitter {
 public:
  emitterT(logging::Logger& logger, std::string name) : logger_(logger), emitterName_(std::move(name)) {}

  Status EmitTelemetry(const TelemetryEvent* event) override {
    if (!event) return Fail("TelemetryEvent is nil");
    auto json = EncodeTelemetryEvent(*event);
    if (!json) return Failf("Unable to encode telemetry data: {}", json.error().Message());
    // The text before the JSON, joined with its opening brace, must spell kTelemetryMarker, or
    // IsTelemetryLogLine will not recognise the line.
    logger_.Error("TelemetryEvent {}", *json);
    return Ok();
  }

 private:
  // Held by reference, so the logger must outlive the emitter.
  logging::Logger& logger_;
  std::string emitterName_;
};

}  // namespace

std::shared_ptr<TelemetryEmitter> NewEmitter(logging::Logger& logger, std::string name) {
  return std::make_shared<emitterT>(logger, std::move(name));
}

}  // namespace fg::telemetry
