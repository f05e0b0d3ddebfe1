#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

namespace fg::telemetry {
namespace {

TEST(TelemetryLine, TheMarkerCountsOnlyWithSomethingAfterIt) {
  const struct {
    const char* name;
    std::string line;
    std::optional<std::string> rest;
  } cases[] = {
      {"head of a log line before the marker", "[ERROR]-x TelemetryEvent {\"NS\":1}", "{\"NS\":1}"},
      {"an empty object", "TelemetryEvent {}", "{}"},
      {"ends with the marker", "abc TelemetryEvent {", std::nullopt},
      {"the marker alone", "TelemetryEvent {", std::nullopt},
      {"shorter than the marker", "Telemetry", std::nullopt},
      {"two markers: the first wins", "TelemetryEvent {a TelemetryEvent {b", "{a TelemetryEvent {b"},
      {"no blank before the brace", "TelemetryEvent{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = IsTelemetryLogLine(c.line);
    ASSERT_EQ(got.has_value(), c.rest.has_value());
    if (c.rest) EXPECT_EQ(*got, *c.rest);
  }
}

TEST(TelemetryEvent, ParseChecksInOrder) {
  const struct {
    const char* json;
    const char* error;  // prefix; null: accepted
  } cases[] = {
      {R"({"TS":"1","NS":"n","M":[{"N":"a","V":2.5,"U":"Count"}]})", nullptr},
      {R"({"TS":"1","NS":"n"})", nullptr},
      {R"({"TS":"1","NS":"n","other":true})", nullptr},
      {"{}", "missing telemetry namespace: {}\n"},
      {R"({"NS":"n"})", "missing telemetry timestamp: "},
      {"null", "Incorrect JSON mapping, reconstructed event is nil with null:\n<nil>\n"},
      {"{bad", "JSON unmarshalling error with {bad:\n"},
      {R"({"TS":1,"NS":"n"})", "JSON unmarshalling error with "},
      {R"({"TS":"1","NS":"n","M":[{"N":"a","V":"x"}]})", "JSON unmarshalling error with "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = ParseTelemetryEvent(c.json);
    if (!c.error) {
      EXPECT_TRUE(e) << e.error().Message();
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Message().starts_with(c.error)) << e.error().Message();
  }
}

TEST(TelemetryEvent, TheLineProtocolsKeysRoundTrip) {
  TelemetryEvent e{.TelemetryEventTimeStamp = "1700000000000",
                   .Namespace = "CloudSpooler",
                   .Metrics = {{"DroppedMessageCount", 2, "Count"}, {"NoUnit", 0.5, ""}}};
  auto json = EncodeTelemetryEvent(e);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"TS":"1700000000000","NS":"CloudSpooler","M":[{"N":"DroppedMessageCount","V":2,"U":"Count"},{"N":"NoUnit","V":0.5}]})");
  auto back = ParseTelemetryEvent(*json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Namespace, "CloudSpooler");
  ASSERT_EQ(back->Metrics.size(), 2u);
  EXPECT_EQ(back->Metrics[1].MetricValue, 0.5);
  EXPECT_EQ(back->Metrics[1].MetricUnit, "");
}

}  // namespace
}  // namespace fg::telemetry
