/*
 * Tests the two steps from a log line to a telemetry event, and the way back to JSON.
 * IsTelemetryLogLine finds the marker and gives the text from its brace on, as a view into the
 * line; ParseTelemetryEvent turns that text into an event or an error. Tables of cases fix what
 * each step takes and refuses, and the last test chains the two on damaged input.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace fg::telemetry {
namespace {

// The brace belongs both to the marker and to the text returned, so "TelemetryEvent {}" gives
// "{}", while a line that stops at the brace gives nothing.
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
    // Asserted, not expected: the lines below dereference got whenever the case has a rest.
    ASSERT_EQ(got.has_value(), c.rest.has_value());
    if (c.rest) {
      EXPECT_EQ(*got, *c.rest);
    }
  }
}

// The text found is a view into the line given, so the line must outlive it: a temporary string
// is refused where it is passed, and a string kept or a literal is taken.
template <class Line>
concept FindsTelemetryIn = requires { IsTelemetryLogLine(std::declval<Line>()); };
// The requires-expression turns a refused call into false where a plain call would stop the build.
// The const temporary has its own check, since a const rvalue does not bind to a std::string&&
// overload and could slip through to another.
static_assert(!FindsTelemetryIn<std::string>);
static_assert(!FindsTelemetryIn<const std::string>);
static_assert(FindsTelemetryIn<std::string&>);
static_assert(FindsTelemetryIn<const std::string&>);
static_assert(FindsTelemetryIn<std::string_view>);
static_assert(FindsTelemetryIn<const char*>);

// JSON syntax and value types come first, then the namespace, then the timestamp: "{}" lacks both
// and is reported for its namespace. Metrics may be absent and unknown keys are ignored, but a
// number for TS or a text for V is an error.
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
  // Compared as exact text, so key order and number form count too: 2 is written without a
  // fraction, and an empty unit leaves out "U", which parses back as empty.
  EXPECT_EQ(*json, R"({"TS":"1700000000000","NS":"CloudSpooler","M":[{"N":"DroppedMessageCount","V":2,"U":"Count"},{"N":"NoUnit","V":0.5}]})");
  auto back = ParseTelemetryEvent(*json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Namespace, "CloudSpooler");
  ASSERT_EQ(back->Metrics.size(), 2u);
  EXPECT_EQ(back->Metrics[1].MetricValue, 0.5);
  EXPECT_EQ(back->Metrics[1].MetricUnit, "");
}

// A function writes what it likes on its error pipe: every cut of a good line, random bytes and
// deep nesting end in an event or an error, never in a crash.
TEST(TelemetryEvent, HostileLinesEndInAnEventOrAnError) {
  const std::string good =
      R"(x TelemetryEvent {"TS":"1","NS":"n","M":[{"N":"a","V":2.5,"U":"Count"},{"N":"b","V":-1e308}]})";
  // Runs from the empty line to the whole one, so cuts fall inside the marker, keys, strings and
  // the exponent of -1e308.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    // A named string, because the view in rest points into it and a temporary would not compile.
    const std::string cut = good.substr(0, n);
    if (auto rest = IsTelemetryLogLine(cut)) (void)ParseTelemetryEvent(*rest);
  }
  // The fixed seed makes the same lines on every run, so a crash can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Starting with the marker gets the random bytes past the first step and into the parser; only
    // a length of 0 stops there.
    std::string line = "TelemetryEvent {";
    const std::size_t len = rng() % 200;
    for (std::size_t j = 0; j < len; ++j) line.push_back(static_cast<char>(rng() % 256));
    if (auto rest = IsTelemetryLogLine(line)) (void)ParseTelemetryEvent(*rest);
  }
  // Nesting this deep could exhaust the stack of a parser that recurses per level; it must come
  // back as an error. For the megabyte of 0xff bytes after it, which is not UTF-8, either result
  // will do as long as the call returns.
  EXPECT_FALSE(ParseTelemetryEvent(std::string(100000, '[') + std::string(100000, ']')));
  (void)ParseTelemetryEvent(R"({"TS":"1","NS":")" + std::string(1 << 20, '\xff') + "\"}");
}

}  // namespace
}  // namespace fg::telemetry
