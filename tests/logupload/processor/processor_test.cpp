/*
 * Checks how log events get from level rules to a cloud destination. Rules are expanded into
 * lookup tables, records are turned into events, and a request is validated and cut to the
 * service's limits before a processor sorts it and passes it on. The small builders at the top
 * make events, requests, groups and configurations. The processor tests share one recording logger
 * as the cloud end, so each can look at exactly what was handed over. The last tests cover old
 * function log files: first which file names count, then which files on a real temporary folder
 * are removed.
 */
#include "logupload/processor/processor.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commons/utf8.h"
#include "group/model/model.h"
#include "logupload/processor/decision.h"
#include "logupload/processor/format.h"
#include "logupload/processor/user_log_cleanup.h"
#include "logupload/recording_logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fg::logupload::processor {
namespace {
namespace logs = cloudsdk::logs;
namespace model = group::model;
using logging::LogLevel;
using logging::LogRule;

logs::InputLogEvent event(std::string message, int64_t ts = 1) {
  logs::InputLogEvent e;
  e.Message = std::move(message);
  e.Timestamp = ts;
  return e;
}

// Wraps each event in an optional, as the request type wants. A group of nullopt leaves the field
// absent, while "" sets it to an empty string; validation reports these two as different errors.
logs::PutLogEventsInput inputOf(std::vector<logs::InputLogEvent> events, std::optional<std::string> group = "g") {
  logs::PutLogEventsInput in;
  std::vector<std::optional<logs::InputLogEvent>> list(events.begin(), events.end());
  in.LogEvents = std::move(list);
  in.LogGroupName = std::move(group);
  return in;
}

TEST(DecisionTree, RulesCoverTheirLevelAndAbove) {
  // Each rule gives its destination type, component, lowest level and space. The last rule has a
  // type that is neither the file system nor the cloud, so it must add nothing to the cloud table.
  const std::vector<LogRule> rules = {{"FileSystem", "FerngateSystem", LogLevel::Info, 1000},
                                      {"ZANTHSkylog", "FerngateSystem", LogLevel::Warn, 0},
                                      {"ZANTHSkylog", "Lumo", LogLevel::NotSet, 0},
                                      {"Other", "Lumo", LogLevel::NotSet, 0}};
  const auto t = BuildDecisionTree(rules);
  struct Case {
    std::string component;
    LogLevel level;
    bool file, cloud;
  } cases[] = {
      {"FerngateSystem", LogLevel::Debug, false, false}, {"FerngateSystem", LogLevel::Info, true, false},
      {"FerngateSystem", LogLevel::Error, true, true},   {"FerngateSystem", LogLevel::Fatal, true, true},
      {"Lumo", LogLevel::NotSet, false, true},           {"Lumo", LogLevel::Trace, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.files.contains(BuildKey(kFileSystem, c.component, c.level)), c.file)
        << c.component << " " << logging::LevelName(c.level);
    EXPECT_EQ(t.cloud.contains(BuildKey(kZANTHSkylog, c.component, c.level)), c.cloud)
        << c.component << " " << logging::LevelName(c.level);
  }
  // The quick question answers as the table does, for every component and level, a later rule
  // of a component at a lower level included.
  auto withLower = rules;
  // The component now has rules at Warn, Debug and Error, in that order. An answer taken from only
  // the first or the last rule would disagree with the table at some level.
  withLower.push_back({"ZANTHSkylog", "FerngateSystem", LogLevel::Debug, 0});
  withLower.push_back({"ZANTHSkylog", "FerngateSystem", LogLevel::Error, 0});
  for (const auto& rs : {rules, withLower}) {
    const auto tt = BuildDecisionTree(rs);
    for (const char* component : {"FerngateSystem", "Lumo", "Other", ""}) {
      // Runs one step past both ends of the level range. For -1 and Fatal + 1 the range test fails
      // first, so no key is built from a value that is not a level, and ToCloud has to answer
      // false.
      for (int l = -1; l <= static_cast<int>(LogLevel::Fatal) + 1; ++l) {
        const auto level = static_cast<LogLevel>(l);
        const bool inTable = l >= 0 && l <= static_cast<int>(LogLevel::Fatal) &&
                             tt.cloud.contains(BuildKey(kZANTHSkylog, component, level));
        EXPECT_EQ(tt.ToCloud(component, level), inTable) << component << " " << l;
      }
    }
  }
  EXPECT_EQ(BuildKey(kFileSystem, "FerngateSystem", LogLevel::Info), "FileSystem-FerngateSystem-INFO");
  // The rule was given at Info, yet its space is found under WARN too: the entry for a higher
  // level carries the settings of the rule that covers it.
  EXPECT_EQ(t.files.at("FileSystem-FerngateSystem-WARN").Space, 1000);
  // FerngateSystem from Warn up gives 3 keys (Warn, Error, Fatal). Lumo from NotSet gives all 7
  // levels, NotSet itself included.
  EXPECT_EQ(t.cloud.size(), 3u + 7u);
}

TEST(FormatLogEvent, SharesTheFileTextAndTime) {
  logging::LogRecordT r{LogLevel::Warn, "disk full", 1614834367089, true};
  const auto e = FormatLogEvent(r);
  EXPECT_EQ(*e.Message, logging::FormatLogBytes(r));
  EXPECT_EQ(*e.Timestamp, 1614834367089);
  // The cloud gets valid UTF-8; the record's bytes are left alone.
  r.Message = "a\xff" "b";
  // The lone 0xFF becomes the three-byte replacement character EF BF BD, and the newline that ends
  // a file line stays. The literals are split before "b" because b is a hex digit and would be
  // read as part of the escape.
  EXPECT_TRUE(commons::utf8::Valid(*FormatLogEvent(r).Message));
  EXPECT_TRUE(FormatLogEvent(r).Message->ends_with("a\xEF\xBF\xBD" "b\n"));
}

// A message of `size` bytes whose multibyte character (if any) starts at byte `at`.
std::string messageWith(size_t size, std::optional<size_t> at = std::nullopt, std::string_view ch = "\xE2\x82\xAC") {
  std::string m(size, 'a');
  // Overwrites as many bytes as the character has, so the message keeps its size as long as the
  // character fits between `at` and the end.
  if (at) m.replace(*at, ch.size(), ch);
  return m;
}

// The service counts each message and 26 bytes against 262144, so a cut message is 262118 bytes at
// most, suffix included.
TEST(ValidateAndTruncate, CutsLongMessagesOnACharacterBoundary) {
  static_assert(kMaxEventMessageBytes == 262118);
  // The kept text and the suffix together fill the limit exactly: 262104 bytes of text and 14 of
  // suffix make 262118. When a character straddles the cut, the text ends earlier and the result
  // is shorter, for example 262103 + 14 = 262117.
  const std::string cut =
      std::string(kMaxEventMessageBytes - kTruncatedSuffix.size(), 'a') + std::string(kTruncatedSuffix);
  struct Case {
    std::string name;
    std::string message;
    std::string want;
  } cases[] = {
      {"at the limit", messageWith(262118), messageWith(262118)},
      {"one byte over", messageWith(262119), cut},
      {"the event's own limit, which the service refuses with its overhead", messageWith(262144), cut},
      {"300 kB", messageWith(300000), cut},
      // The euro sign straddles byte 262104: it goes whole, the cut comes before it.
      {"character at the cut", messageWith(262145, 262103),
       std::string(262103, 'a') + std::string(kTruncatedSuffix)},
      {"character just before the cut", messageWith(262145, 262101),
       messageWith(262104, 262101) + std::string(kTruncatedSuffix)},
      {"invalid bytes made valid first", "x\xC3", "x\xEF\xBF\xBD"},
  };
  for (auto& c : cases) {
    auto in = inputOf({event(c.message)});
    ASSERT_TRUE(ValidateAndTruncate(in)) << c.name;
    // The request is changed in place, so the result is read from the same input that was passed
    // in.
    const auto& got = *(*in.LogEvents)[0]->Message;
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    // Compared as a bool, so a mismatch does not print two strings of a quarter megabyte each; the
    // size check above gives the first hint.
    EXPECT_TRUE(got == c.want) << c.name;
    EXPECT_TRUE(commons::utf8::Valid(got)) << c.name;
    EXPECT_LE(got.size() + kEventOverheadBytes, kMaxEventBytes) << c.name;
  }
}

TEST(ValidateAndTruncate, CountsAndSizeLimits) {
  // Each event counts 1 + 26 bytes, so 10001 of them come to 270027 bytes. That is far below the
  // size limit, and only the count can fail.
  auto many = [](size_t n) {
    std::vector<logs::InputLogEvent> v(n, event("m"));
    return v;
  };
  // Events whose messages and 26 bytes each come to exactly 1 MiB.
  auto exactly = [](size_t extra) {
    std::vector<logs::InputLogEvent> v;
    size_t left = kMaxRequestBytes;
    while (left > 0) {
      // 1048576 bytes split into five events of 200000 and one of 48576, whose message is 48550
      // bytes. No piece is smaller than the overhead, so the subtraction below cannot wrap around.
      const size_t take = std::min<size_t>(left, 200000);
      v.push_back(event(std::string(take - kEventOverheadBytes, 'x')));
      left -= take;
    }
    // The extra byte goes to the last, short event, which stays well under the limit for a single
    // event. Only the request's total can be exceeded.
    v.back().Message->append(extra, 'y');
    return v;
  };
  struct Case {
    std::string name;
    std::vector<logs::InputLogEvent> events;
    std::string err;  // empty: passes
  } cases[] = {
      {"10000 events", many(10000), ""},
      {"10001 events", many(10001), "a request should not contain more than 10000 log events"},
      {"exactly 1 MiB", exactly(0), ""},
      {"one byte more", exactly(1), "total amount of data in log events exceeds the 1 MB limit"},
  };
  for (auto& c : cases) {
    auto in = inputOf(c.events);
    auto st = ValidateAndTruncate(in);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
    }
  }
}

TEST(ValidateAndTruncate, GathersParameterErrors) {
  struct Case {
    std::string name;
    logs::PutLogEventsInput in;
    std::vector<std::string> want;  // each appears in the error's text
  } cases[] = {
      {"no events, no group", inputOf({}, std::nullopt),
       {"2 validation error(s) found.", "minimum field size of 1, PutLogEventsInput.LogEvents.",
        "missing required field, PutLogEventsInput.LogGroupName."}},
      {"empty group", inputOf({event("m")}, ""), {"minimum field size of 1, PutLogEventsInput.LogGroupName."}},
      {"empty message", inputOf({event("m"), event("")}), {"PutLogEventsInput.LogEvents[1].Message"}},
  };
  for (auto& c : cases) {
    // The first case breaks two rules and must report both in one error, rather than stop at the
    // first. Event indexes in the text count from 0, so the empty second message is LogEvents[1].
    auto st = ValidateAndTruncate(c.in);
    ASSERT_FALSE(st) << c.name;
    for (const auto& w : c.want) EXPECT_NE(st.error().Message().find(w), std::string::npos) << c.name << ": " << st.error().Message();
  }
}

// Builds a group whose logging rules and functions are the given ones. With no rules the content
// is an empty list, not an absent one.
std::shared_ptr<model::GroupConfig> groupWith(std::vector<LogRule> rules, std::vector<std::string> functionZrns = {}) {
  auto g = std::make_shared<model::GroupConfig>();
  g->Zrn = "zrn:zanth:ferngate:eu-west-1:150987654321:/ferngate/groups/g1/versions/v1";
  g->Region = "eu-west-1";
  std::vector<model::LoggingConfigDefinition> defs;
  for (const auto& r : rules) defs.push_back({r.Type, r.Component, r.Level, {}, r.Space});
  g->GroupDefinitions.LoggingConfig.Content = std::move(defs);
  std::vector<model::LumoDefinition> lumos;
  for (auto& z : functionZrns) {
    model::LumoDefinition l;
    l.FunctionZrn = z;
    lumos.push_back(std::move(l));
  }
  g->GroupDefinitions.Lumos.Content = std::move(lumos);
  return g;
}

// The default write directory does not exist, which suits tests that never look at log files. The
// cleanup test passes a real one, from which the user log folder is derived.
storage::NearlogConfig configWith(std::shared_ptr<model::GroupConfig> group, std::string write = "/nonexistent") {
  ExecutionConfig c;
  c.WriteDirectory = std::move(write);
  c.GroupConfig = std::move(group);
  return storage::NewNearlogConfig(std::move(c));
}

// Gives the processor tests a recording logger in place of a cloud pusher. The maker ignores the
// configuration and returns the same logger on every call, so the test and the processor share one
// object.
class ProcessorTest : public fg::testing::LoggingTest {
 protected:
  std::shared_ptr<testing::RecordingLogger> cloud = std::make_shared<testing::RecordingLogger>();
  CloudPusherMaker maker() {
    return [c = cloud](const storage::NearlogConfig&) -> Result<std::shared_ptr<storage::Logger>> { return c; };
  }
};

TEST_F(ProcessorTest, PutsABatchInTimeOrderAndPassesItToTheCloud) {
  auto p = NewRequestProcessor(configWith(groupWith({{"ZANTHSkylog", "Lumo", LogLevel::Info, 0}})), maker());
  EXPECT_TRUE(p->ToCloud("Lumo", LogLevel::Info));
  EXPECT_FALSE(p->ToCloud("Lumo", LogLevel::Debug));
  EXPECT_FALSE(p->ToCloud("FerngateSystem", LogLevel::Fatal));

  // The times 5, 3, 4 must come out as 3, 4, 5. In the next batch "a" and "b" share time 7 and
  // must keep the order they came in.
  p->Process({event("five", 5), event("three", 3), event("four", 4)}, "Lumo/eu-west-1/1/f", "Lumo");
  p->Process({event("a", 7), event("b", 7), event("c", 8)}, "Lumo/eu-west-1/1/f", "Lumo");
  // An empty batch must not become a request, hence the count of 2 below.
  p->Process({}, "Lumo/eu-west-1/1/f", "Lumo");
  const auto got = cloud->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].logGroupName, "Lumo/eu-west-1/1/f");
  EXPECT_EQ(got[0].componentType, "Lumo");
  std::vector<std::string> order;
  for (const auto& r : got)
    for (const auto& e : r.events) order.push_back(*e.Message);
  EXPECT_EQ(order, (std::vector<std::string>{"three", "four", "five", "a", "b", "c"}));
}

TEST_F(ProcessorTest, DropsAnInvalidBatchWithAnError) {
  auto& nearlog = CaptureLogger("nearlog");
  auto p = NewRequestProcessor(configWith(groupWith({{"ZANTHSkylog", "Lumo", LogLevel::Info, 0}})), maker());
  // An empty message fails validation, so the batch is logged as an error and nothing reaches the
  // cloud logger.
  p->Process({event("")}, "Lumo/x", "Lumo");
  EXPECT_TRUE(cloud->Requests().empty());
  EXPECT_TRUE(nearlog.Contains("invalid log events input"));
}

TEST_F(ProcessorTest, RunsOnLocalLogsUntilAPusherCanBeMade) {
  bool fail = true;
  // Captures `fail` by reference, so clearing it later in the test makes the next attempt succeed
  // with the same maker.
  CloudPusherMaker m = [&](const storage::NearlogConfig&) -> Result<std::shared_ptr<storage::Logger>> {
    if (fail) return Fail("the group's ZRN does not match");
    return std::shared_ptr<storage::Logger>(cloud);
  };
  const auto cfg = configWith(groupWith({{"ZANTHSkylog", "FerngateSystem", LogLevel::Info, 0}}));
  auto p = NewRequestProcessor(cfg, m);
  ASSERT_TRUE(p->CloudError());
  EXPECT_EQ(p->CloudError()->Message(), "the group's ZRN does not match");
  // The rule covers this level, but without a pusher the answer is still no. Processing a batch
  // and draining must then be harmless, and the batch is not kept for later.
  EXPECT_FALSE(p->ToCloud("FerngateSystem", LogLevel::Info));
  p->Process({event("lost")}, "FerngateSystem/runtime", "FerngateSystem");
  EXPECT_TRUE(p->Drain(std::chrono::steady_clock::now()));

  EXPECT_FALSE(p->ReloadConfig(cfg));  // still failing: tried again, reported
  fail = false;
  ASSERT_TRUE(p->ReloadConfig(cfg));
  EXPECT_FALSE(p->CloudError());
  EXPECT_TRUE(p->ToCloud("FerngateSystem", LogLevel::Info));

  // A pusher that refuses the next group stops the upload until a group it takes.
  cloud->RefuseReload(true);
  auto st = p->ReloadConfig(cfg);
  ASSERT_FALSE(st);
  EXPECT_FALSE(p->ToCloud("FerngateSystem", LogLevel::Info));
  cloud->RefuseReload(false);
  ASSERT_TRUE(p->ReloadConfig(cfg));
  EXPECT_TRUE(p->ToCloud("FerngateSystem", LogLevel::Info));
  EXPECT_EQ(p->Drain(std::chrono::steady_clock::now()).has_value(), true);
  // Only the drain just above reached the logger. The earlier one ran while there was no pusher to
  // drain.
  EXPECT_EQ(cloud->Drains(), 1);
}

TEST_F(ProcessorTest, ReloadSwitchesTheRules) {
  auto p = NewRequestProcessor(configWith(groupWith({{"ZANTHSkylog", "FerngateSystem", LogLevel::Error, 0}})), maker());
  EXPECT_FALSE(p->ToCloud("FerngateSystem", LogLevel::Info));
  EXPECT_FALSE(p->Disabled());
  ASSERT_TRUE(p->ReloadConfig(configWith(groupWith({{"ZANTHSkylog", "Lumo", LogLevel::Info, 0}}))));
  // The new rules replace the old ones instead of adding to them: Error was covered before the
  // reload and no longer is.
  EXPECT_FALSE(p->ToCloud("FerngateSystem", LogLevel::Error));
  EXPECT_TRUE(p->ToCloud("Lumo", LogLevel::Info));
  // Making the pusher does not count as a reload; the one entry is the configuration passed to
  // ReloadConfig.
  ASSERT_EQ(cloud->Reloads().size(), 1u);
  EXPECT_EQ(cloud->Reloads()[0].Config->GroupConfig->Region, "eu-west-1");
  ASSERT_TRUE(p->ReloadConfig(configWith(groupWith({}))));
  EXPECT_TRUE(p->Disabled());
}

// A name is accepted as letters, digits, "-" or "_", then ".log", then an optional dash and
// optional digits. That is why "app.log5" and "app.log-" pass, while a second dash group, another
// ending or an empty function name does not.
TEST(LogFileFunctionName, TakesLogsAndBackups) {
  struct Case {
    std::string file;
    std::optional<std::string> want;
  } cases[] = {
      {"app.log", "app"},         {"app.log-1234", "app"}, {"my-fn_2.log", "my-fn_2"}, {"app.log5", "app"},
      {"app.log-", "app"},        {"app.txt", std::nullopt}, {"app.log.gz", std::nullopt},
      {".log", std::nullopt},     {"a b.log", std::nullopt}, {"app.log-1-2", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = LogFileFunctionName(c.file);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.file;
  }
}

void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(RemoveObsoleteUserLogFiles, RemovesOnlyDroppedFunctionsFiles) {
  fg::testing::TempDir dir;
  // The path must match what the code derives: var/log/user under the write directory, then the
  // region and account found in the function's ZRN.
  const std::string account = dir / "var/log/user/eu-west-1/150987654321";
  // A folder with a log file's name. It must survive, since only files are to be removed.
  std::filesystem::create_directories(account + "/sub.log");
  for (const char* f : {"app.log", "app.log-1234", "kept.log", "kept.log-1", "notes.txt", "other.log.gz"})
    touch(account + "/" + f);
  // The link is made before its target exists, which is allowed. Its name belongs to no function
  // of the group, so the link itself is due for removal.
  std::filesystem::create_symlink(dir / "outside.log", account + "/gone.log");
  touch(dir / "outside.log");
  const std::string root = dir / "var/log/user";
  touch(root + "/stray.log");

  // The second ZRN has an empty region and account. It must not turn the user root into a folder
  // to clean, which stray.log would show by disappearing.
  RemoveObsoleteUserLogFiles(configWith(
      groupWith({}, {"zrn:zanth:lumo:eu-west-1:150987654321:function:kept:1", "zrn:zanth:lumo:::function:FGShadow:1"}),
      dir.path()));
  std::set<std::string> left;
  // A set gives a fixed order for the comparison, as directory iteration has none.
  for (const auto& e : std::filesystem::directory_iterator(account)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"kept.log", "kept.log-1", "notes.txt", "other.log.gz", "sub.log"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside.log"));  // the link went, not its target
  EXPECT_TRUE(std::filesystem::exists(root + "/stray.log"));  // another folder than the account's

  // Without a user function only the user root's own files are candidates.
  RemoveObsoleteUserLogFiles(configWith(groupWith({}), dir.path()));
  EXPECT_FALSE(std::filesystem::exists(root + "/stray.log"));
  EXPECT_TRUE(std::filesystem::exists(account + "/kept.log"));
}

}  // namespace
}  // namespace fg::logupload::processor
