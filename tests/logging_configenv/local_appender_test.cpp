/*
 * Checks how a component type and log group name become a file path, and which names are refused.
 * The path cases call LogFilePath directly under a made-up root; the last test writes through a
 * real appender in a per-process temporary folder, closes it, then reads the file back.
 */
#include "logging/configenv/local_appender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fg::logging::configenv {
namespace {

TEST(LogFilePath, MapsLogGroupsUnderTheirRoots) {
  // The last name lacks the type prefix, has an empty and a "." segment and already ends in .log,
  // yet yields one tidy path with a single extension.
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
  // Joined to /w/var/log/user, the remainder would resolve to /w/var/etc/passwd, outside the root.
  EXPECT_FALSE(LogFilePath("/w", "Lumo", "Lumo/../../etc/passwd"));
  // Nothing is left to name a file.
  EXPECT_FALSE(LogFilePath("/w", "Lumo", "Lumo"));
}

TEST(LocalInternalAppender, WritesRecordsToTheGroupFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("fg-la-" + std::to_string(::getpid()));
  // A leftover file from a reused process id could satisfy the search below.
  std::filesystem::remove_all(dir);
  ExecutionConfig cfg;
  cfg.WriteDirectory = dir.string();
  auto app = NewLocalInternalAppender(cfg, kSystemComponentType, "runtime");
  ASSERT_TRUE(app) << app.error().Message();
  (*app)->LogAppend(CreateLogRecord(LogLevel::Info, "hello", true));
  (*app)->Close();
  std::ifstream in(dir / "var/log/system/runtime.log");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("[INFO]-hello\n"), std::string::npos) << ss.str();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fg::logging::configenv
