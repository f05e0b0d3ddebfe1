// The kernel setting on which the protected start of function processes rests.
#include "worker/system_program.h"

#include <string>

#include <gtest/gtest.h>

#include "logging/logging.h"

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fg::worker {
namespace {

TEST(ExecsStayDumpableTest, OnlyTheDebugSettingLeavesExecedProcessesDumpableAndIsWarnedOf) {
  fg::testing::TempDir tmp("fg-dumpable");
  const std::string path = tmp / "suid_dumpable";
  struct Case {
    std::string content;
    bool stays;
    bool error;
  };
  const Case cases[] = {
      {"0\n", false, false}, {"1\n", true, false}, {"2\n", false, false}, {"1", true, false},
      {"", false, true},     {"3\n", false, true}, {"1\n\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fg::testing::WriteFile(path, c.content);
    auto stays = ExecsStayDumpable(path);
    ASSERT_EQ(stays.has_value(), !c.error);
    if (stays) EXPECT_EQ(*stays, c.stays);

    fg::testing::LogCapture cap("runtime");
    WarnWhenExecsStayDumpable(path);
    const auto warned = cap.appender().Messages(logging::LogLevel::Warn);
    EXPECT_EQ(warned.size(), c.stays ? 1u : 0u) << ::testing::PrintToString(cap.Lines());
    if (!warned.empty())
      EXPECT_EQ(warned[0].rfind("fs.suid_dumpable is 1 on this host: processes stay dumpable after an exec", 0), 0u);
  }
  EXPECT_FALSE(ExecsStayDumpable(tmp / "missing").has_value());
  // The host's own setting is one of the three.
  EXPECT_TRUE(ExecsStayDumpable().has_value());
}

}  // namespace
}  // namespace fg::worker
