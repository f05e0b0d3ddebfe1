// The log layer's cap: whatever a caller puts into a record (its message, a field's text, an
// error's texts, a list), what reaches an appender is a line of a few KiB, with no control byte
// of the caller's raw, showing the start and the end of each long text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "support/log_capture.h"
#include "support/peer_text.h"

namespace fg::logging {
namespace {

// The most a line may take: the record's bound, the few short texts past it, keys and notes.
constexpr std::size_t kLineBound = kMaxLogRecord + 4 * (kMinLogText + 100) + 512;
// The most one text may show: its bound, the cut's note and what JSON adds to its escapes.
constexpr std::size_t kTextBound = kMaxLogText + 100;

// What a caller sends: a control sequence, a line of its own, then `size` more bytes, and a
// recognisable end.
std::string hostile(std::size_t size, char fill = 'x') {
  return "\x1b[2J\r\nFORGED line\n" + std::string(size, fill) + "\x1b" "THE-END";
}

struct Shown {
  std::string message;
  nlohmann::json fields;  // null when the line has none
};

// A captured message split into its text and its fields object.
Shown parse(const std::string& encoded) {
  const std::size_t tab = encoded.find("\t{");
  if (tab == std::string::npos) return {encoded, nullptr};
  return {encoded.substr(0, tab), nlohmann::json::parse(encoded.substr(tab + 1))};
}

// Every text a line holds: its message, and each string of its fields, in lists too.
void texts(const nlohmann::json& j, std::vector<std::string>& out) {
  if (j.is_string()) out.push_back(j.get<std::string>());
  if (j.is_array() || j.is_object())
    for (const auto& v : j) texts(v, out);
}

TEST(LogCap, EveryTextOfARecordIsCutBeforeAnyAppenderSeesIt) {
  const std::string long_ = hostile(30000);
  const std::string controls(std::size_t{2} << 20, '\x01');
  const std::string quotes(kMaxLogText, '"');
  std::vector<std::string> many(10000, hostile(100));
  std::vector<Error> group;
  for (int i = 0; i < 1000; ++i) group.emplace_back(hostile(100));
  const Error err = Error(long_).WithVerbose(long_ + " verbose").WithGroup(group);

  struct Case {
    std::string name;
    std::function<void(Logger&)> log;
    std::string sent;  // a text the line shows the start and end of; empty: not checked
  } cases[] = {
      {"a formatted message", [&](Logger& l) { l.Error("refused {}", long_); }, long_},
      {"a message with fields", [&](Logger& l) { l.Errorf(long_, Int("n", 1)); }, long_},
      {"a text field", [&](Logger& l) { l.Warnf("refused", String("source", long_)); }, long_},
      {"three long fields", [&](Logger& l) {
         l.Warnf("refused", String("thingName", long_), String("operation", long_), String("shadowName", long_));
       }, long_},
      {"an error's texts and its many causes", [&](Logger& l) { l.Errorf("failed", Err(err)); }, long_},
      {"a list of 10,000 texts", [&](Logger& l) { l.Infof("names", Strings("names", many)); }, ""},
      {"2 MiB of control bytes", [&](Logger& l) { l.Infof("m", String("body", controls)); }, ""},
      {"quote marks that JSON doubles", [&](Logger& l) { l.Infof("m", String("body", quotes)); }, ""},
      {"a long key", [&](Logger& l) { l.Infof("m", String(long_, "v")); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture("log-cap-test");
    c.log(capture.logger());
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_LE(line.size(), kLineBound);
    EXPECT_EQ(testing::UnfitText(std::string_view(line).substr(0, line.size() - 1), kLineBound), "");
    const Shown shown = parse(capture.Messages()[0]);
    std::vector<std::string> all{shown.message};
    texts(shown.fields, all);
    // Each text as JSON reads it: within the bound (a short one may hold what JSON escaped).
    for (const auto& t : all) EXPECT_LE(t.size(), kTextBound) << t.substr(0, 200);
    if (c.sent.empty()) continue;
    bool holds = false;
    for (const auto& t : all) holds = holds || (testing::PeerTextFault(t, kTextBound, c.sent).empty() &&
                                                t.ends_with("\\x1bTHE-END"));
    EXPECT_TRUE(holds) << "no text shows the start and the end of what was sent";
  }
}

// A text within the bound that needs no escape is written as it is, at the cost it always had.
TEST(LogCap, ATextWithinTheBoundIsWrittenAsItIs) {
  const std::string fits(kMaxLogText, 'a');
  EXPECT_EQ(EncodeMessage(fits, {}), fits + "\n");
  const Field f[] = {String("v", fits)};
  EXPECT_EQ(EncodeMessage("m", f), "m\t{\"v\": \"" + fits + "\"}\n");
  const std::string message = "line one\nline two";
  EXPECT_EQ(EncodeMessage(message, {}), "line one\\nline two\n") << "a short message is one line too";
  const std::string over = fits + "b";
  EXPECT_NE(EncodeMessage(over, {}), over + "\n");
  EXPECT_LE(EncodeMessage(over, {}).size(), kTextBound);
}

}  // namespace
}  // namespace fg::logging
