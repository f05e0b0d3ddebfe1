/*
 * Checks local file logging from a group's rules down to the bytes on disk: how a component type
 * and a name become a file path, how a component's file system rules merge into one level and one
 * space, and how appenders filter, write, reload and rotate. The plain tests compare values only,
 * while LocalAppenderTest gives its tests a temporary write directory that config() combines with
 * a group. Records must be flushed, or the appender closed, before a log file is read back.
 */
#include "group/logconfig/local_appender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "group/model/model.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::group::logconfig {
using namespace fg::logging;
namespace {

TEST(LogFilePath, MapsLogGroupsUnderTheirRoots) {
  // The type's own name is dropped from the front if present, with or without a leading slash, and
  // empty or dot segments vanish. The .log ending is added only where it is missing: pub becomes
  // pub.log, but sub.log stays as it is.
  struct Case {
    std::string type, name, want;
  } cases[] = {
      {"FerngateSystem", "FerngateSystem/runtime", "/w/var/log/system/runtime.log"},
      {"FerngateSystem", "/FerngateSystem/FGShadowService", "/w/var/log/system/FGShadowService.log"},
      {"Lumo", "Lumo/eu-west-1/123/pub", "/w/var/log/user/eu-west-1/123/pub.log"},
      {"Lumo", "eu-west-1//123/./sub.log", "/w/var/log/user/eu-west-1/123/sub.log"},
  };
  for (const auto& c : cases) {
    auto p = LogFilePath("/w", c.type, c.name);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    EXPECT_EQ(*p, c.want) << c.name;
  }
}

TEST(LogFilePath, RefusesOtherTypesAndEscapes) {
  auto bad = LogFilePath("/w", "Other", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid component type found while creating rotating log file, componentType: Other");
  // Without its Lumo/ prefix this name would climb two levels from /w/var/log/user and end at
  // /w/var/etc/passwd. The bare type in the next check leaves no file name at all.
  EXPECT_FALSE(LogFilePath("/w", "Lumo", "Lumo/../../etc/passwd"));
  EXPECT_FALSE(LogFilePath("/w", "Lumo", "Lumo"));
}

namespace model = group::model;
namespace fs = std::filesystem;

// Space comes before retention here, the reverse of the order in the definition, because most
// callers set only the space. A zero in either stands for not set.
model::LoggingConfigDefinition rule(std::string_view type, std::string_view component, LogLevel level,
                                    int64_t space = 0, std::chrono::nanoseconds retention = {}) {
  return {std::string(type), std::string(component), level, retention, space};
}

// An empty list makes a group that is known but has no rules. That is not the same as a null
// group, for which the system component still gets a default rule.
std::shared_ptr<const model::GroupConfig> groupWith(std::optional<std::vector<model::LoggingConfigDefinition>> rules) {
  auto g = std::make_shared<model::GroupConfig>();
  g->GroupDefinitions.LoggingConfig.Content = std::move(rules);
  return g;
}

std::string readAll(const fs::path& p) { return fg::testing::ReadFile(p.string()); }

class LocalAppenderTest : public ::testing::Test {
 protected:
  ExecutionConfig config(std::shared_ptr<const model::GroupConfig> group) const {
    ExecutionConfig c;
    c.WriteDirectory = dir_.string();
    c.GroupConfig = std::move(group);
    return c;
  }
  fs::path systemDir() const { return dir_ / "var/log/system"; }
  // The bytes of the file and all its backups.
  uintmax_t spaceUsed(const fs::path& d, std::string_view base) const {
    // Files are matched by prefix, so a backup is counted only if its name begins with that of the
    // live file.
    uintmax_t n = 0;
    for (const auto& e : fs::directory_iterator(d))
      if (e.path().filename().string().starts_with(base)) n += e.file_size();
    return n;
  }
  // Counts whatever lies in the directory, so it fits only a directory that holds a single log and
  // its backups.
  size_t fileCount(const fs::path& d) const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }

  // Must stay ahead of dir_, which is initialised from it; members are initialised in the order of
  // their declaration.
  const fg::testing::TempDir tmp_{"fg-la"};
  const fs::path dir_ = tmp_.path();
};

TEST(LocalLogRuleFor, TakesTheComponentsFileSystemRulesTogether) {
  using L = LogLevel;
  const auto sys = kSystemComponentType, user = kUserComponentType;
  struct Case {
    std::string name;
    std::shared_ptr<const model::GroupConfig> group;
    // The expected outcome for the system component and for user functions. An empty {} means that
    // the component keeps no local log.
    LocalLogRule system, functions;
  };
  // With no group known the system component still logs at Info within 131072 bytes, while
  // functions log nothing. Where several rules match, level and space are chosen separately: Error
  // with 4096 and Info with 1024 give Info with 4096, a pair that neither rule holds.
  const std::vector<Case> cases = {
      {"no group known", nullptr, {true, L::Info, 131072}, {}},
      {"no rule at all", groupWith(std::vector<model::LoggingConfigDefinition>{}), {}, {}},
      {"one rule each",
       groupWith(std::vector{rule("FileSystem", sys, L::Debug, 131072), rule("FileSystem", user, L::Warn, 2048)}),
       {true, L::Debug, 131072},
       {true, L::Warn, 2048}},
      {"the cloud rules are not local",
       groupWith(std::vector{rule("ZANTHSkylog", sys, L::Trace), rule("FileSystem", "Crash", L::Trace, 1024)}),
       {},
       {}},
      {"lowest level and largest space",
       groupWith(std::vector{rule("FileSystem", sys, L::Error, 4096), rule("FileSystem", sys, L::Info, 1024)}),
       {true, L::Info, 4096},
       {}},
      {"a retention keeps the default space",
       groupWith(std::vector{rule("FileSystem", user, L::Info, 0, std::chrono::hours(24))}),
       {},
       {true, L::Info, kDefaultLogSpaceBytes}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalLogRuleFor(c.group.get(), sys), c.system);
    EXPECT_EQ(LocalLogRuleFor(c.group.get(), user), c.functions);
  }
}

TEST(AppenderConfigOf, CarriesTheFieldsAndTheGroupsRulesInPlaceOfTheGroup) {
  ExecutionConfig e;
  e.FerngateRoot = "/r/fgc";
  e.WriteDirectory = "/w";
  e.FgHTTPEndpoint = "fg.example:8443";
  e.Region = "eu-west-1";
  e.FIPSMode = true;
  e.CoreThingZrn = "zrn:zanth:ivrel:eu-west-1:123:thing/core";
  e.GroupConfig = groupWith(std::vector{rule("ZANTHSkylog", kUserComponentType, LogLevel::Warn),
                                        rule("FileSystem", kSystemComponentType, LogLevel::Debug, 4096)});
  const AppenderConfig got = AppenderConfigOf(e);
  EXPECT_EQ(got.FerngateRoot, "/r/fgc");
  EXPECT_EQ(got.WriteDirectory, "/w");
  EXPECT_EQ(got.FgHTTPEndpoint, "fg.example:8443");
  EXPECT_EQ(got.Region, "eu-west-1");
  EXPECT_TRUE(got.FIPSMode);
  EXPECT_EQ(got.CoreThingZrn, "zrn:zanth:ivrel:eu-west-1:123:thing/core");
  // Cloud rules are carried along too, in the group's order, and a space of 0 stays 0 here,
  // whereas LocalLogRuleFor turned it into the default space in the retention case above.
  EXPECT_EQ(got.Rules, (std::vector<LogRule>{{"ZANTHSkylog", "Lumo", LogLevel::Warn, 0},
                                             {"FileSystem", "FerngateSystem", LogLevel::Debug, 4096}}));

  e.GroupConfig = nullptr;
  // A missing group is replaced by one explicit rule, with the same level and space that
  // LocalLogRuleFor gives the system component for a null group.
  EXPECT_EQ(AppenderConfigOf(e).Rules, (std::vector<LogRule>{{"FileSystem", "FerngateSystem", LogLevel::Info, 131072}}));
}

TEST_F(LocalAppenderTest, WritesRecordsToTheGroupFile) {
  // No group is needed to see output, since the default rule lets the system component write from
  // Info upwards.
  auto app = NewLocalInternalAppender(config(nullptr), kSystemComponentType, "runtime");
  ASSERT_TRUE(app) << app.error().Message();
  (*app)->LogAppend(CreateLogRecord(LogLevel::Info, "hello", true));
  (*app)->Close();
  EXPECT_NE(readAll(systemDir() / "runtime.log").find("[INFO]-hello\n"), std::string::npos);
}

// The level of the rule drops what lies below it; a component without a rule keeps nothing.
TEST_F(LocalAppenderTest, RecordsBelowTheRulesLevelOrWithoutARuleAreLeftOut) {
  auto group = groupWith(std::vector{rule("FileSystem", kSystemComponentType, LogLevel::Info, 131072)});
  auto system = NewLocalInternalAppender(config(group), kSystemComponentType, "runtime");
  // Having no rule is not an error: the appender is still created and accepts records, but they do
  // not reach the file.
  auto user = NewLocalInternalAppender(config(group), kUserComponentType, "eu-west-1/123/pub");
  ASSERT_TRUE(system && user);
  for (auto level : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error,
                     LogLevel::Fatal}) {
    // An initializer list copies its elements, so it holds pointers to the two handles and not the
    // handles themselves.
    for (auto* app : {&*system, &*user}) (*app)->LogAppend(CreateLogRecord(level, "line", true));
  }
  for (auto* app : {&*system, &*user}) (*app)->Flush();  // records reach the file through the writer
  const std::string kept = readAll(systemDir() / "runtime.log");
  for (std::string_view name : {"TRACE", "DEBUG"}) EXPECT_EQ(kept.find(fmt::format("[{}]", name)), std::string::npos);
  for (std::string_view name : {"INFO", "WARN", "ERROR", "FATAL"})
    EXPECT_NE(kept.find(fmt::format("[{}]-line\n", name)), std::string::npos) << name;
  EXPECT_EQ(readAll(dir_ / "var/log/user/eu-west-1/123/pub.log"), "");

  // A reload with another group's rules takes effect at once.
  auto debug = groupWith(std::vector{rule("FileSystem", kSystemComponentType, LogLevel::Debug, 131072)});
  // Reloading takes the reduced AppenderConfig, hence the conversion. The same appender goes on
  // writing to the same file, and the Debug level it dropped a moment ago now gets through.
  ASSERT_TRUE((*system)->ReloadConfig(AppenderConfigOf(config(debug))));
  (*system)->LogAppend(CreateLogRecord(LogLevel::Debug, "now kept", true));
  (*system)->Flush();
  EXPECT_NE(readAll(systemDir() / "runtime.log").find("[DEBUG]-now kept\n"), std::string::npos);
}

// The file and its backups together stay within the rule's space, also when several appenders
// write to the same file.
TEST_F(LocalAppenderTest, TheFileAndItsBackupsKeepWithinTheRulesSpace) {
  for (int64_t space : {1024, 4096}) {
    SCOPED_TRACE(space);
    // Both rounds share one temporary directory, so files left by the first would distort the
    // count and the space measured in the second.
    fs::remove_all(dir_ / "var");
    auto group = groupWith(std::vector{rule("FileSystem", kUserComponentType, LogLevel::Info, space)});
    auto first = NewLocalInternalAppender(config(group), kUserComponentType, "eu-west-1/123/pub");
    auto second = NewLocalInternalAppender(config(group), kUserComponentType, "eu-west-1/123/pub");
    ASSERT_TRUE(first && second);
    const fs::path d = dir_ / "var/log/user/eu-west-1/123";
    // The message text alone is 11 bytes, so 400 records make at least 4400 bytes and overflow
    // even the larger space of 4096. Odd numbers go to first and even ones to second, which mixes
    // their writes to the shared file.
    for (int i = 0; i < 400; i++) {
      (i % 2 ? *first : *second)->LogAppend(CreateLogRecord(LogLevel::Info, fmt::format("record {:04}", i), true));
    }
    (*first)->Flush();
    // The oldest backups are removed in the background.
    EXPECT_TRUE(fg::testing::WaitUntil([&] { return fileCount(d) == 1u + kLocalLogBackups; })) << fileCount(d);
    // Measured only after the wait, because a surplus backup not yet removed would still add its
    // bytes.
    EXPECT_LE(spaceUsed(d, "pub.log"), static_cast<uintmax_t>(space));
    // 399 is odd, so the last record went through first, the appender flushed above. It has to be
    // in the live file, not in a backup.
    EXPECT_NE(readAll(d / "pub.log").find("record 0399"), std::string::npos);
  }
}

// The log directories are made once, by the rotating file, for its owner alone.
TEST_F(LocalAppenderTest, LogDirectoriesAreTheRotatingFilesOwn) {
  // Under this mask a directory requested with 0777 would come out as 0755, so the owner-only mode
  // expected below cannot be owed to a strict umask. The mask belongs to the whole process and is
  // put back before an assertion can leave the test.
  const mode_t mask = ::umask(022);
  auto app = NewLocalInternalAppender(config(nullptr), kUserComponentType, "eu-west-1/123/pub");
  ::umask(mask);
  ASSERT_TRUE(app) << app.error().Message();
  for (const fs::path& d : {dir_ / "var", dir_ / "var/log", dir_ / "var/log/user", dir_ / "var/log/user/eu-west-1",
                            dir_ / "var/log/user/eu-west-1/123"}) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of a directory would be judged by
    // its own mode.
    ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
    // 07777 strips the file type but keeps the special bits. 02700 is full access for the owner,
    // none for others, plus the setgid bit, through which new entries take the directory's group.
    EXPECT_EQ(st.st_mode & 07777, 02700u) << d;
  }
}

}  // namespace
}  // namespace fg::group::logconfig
