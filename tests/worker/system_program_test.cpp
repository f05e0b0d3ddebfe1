// The kernel setting on which the protected start of function processes rests.
#include "worker/system_program.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.h"

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fg::worker {
namespace {

// Exercises the code that reads the kernel's fs.suid_dumpable setting and the code that keeps
// protected copies of the programs to be run. The setting is read from a path, so a temporary file
// can stand in for the kernel's, and the warning is checked against the same content as the
// returned value. The copy tests place real binaries and scripts in a temporary directory, ask for
// copies on behalf of uid 65534, and then inspect the files on disk. They expect copies owned by
// uid 0, so they have to run as root.
TEST(ExecsStayDumpableTest, OnlyTheDebugSettingLeavesExecedProcessesDumpableAndIsWarnedOf) {
  fg::testing::TempDir tmp("fg-dumpable");
  const std::string path = tmp / "suid_dumpable";
  struct Case {
    std::string content;
    bool stays;
    bool error;
  };
  // One trailing newline is optional, so "1" and "1\n" both count as 1, while an empty file, an
  // unknown number or a second newline is an error rather than false.
  const Case cases[] = {
      {"0\n", false, false}, {"1\n", true, false}, {"2\n", false, false}, {"1", true, false},
      {"", false, true},     {"3\n", false, true}, {"1\n\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fg::testing::WriteFile(path, c.content);
    auto stays = ExecsStayDumpable(path);
    ASSERT_EQ(stays.has_value(), !c.error);
    if (stays) {
      EXPECT_EQ(*stays, c.stays);
    }

    fg::testing::LogCapture cap("runtime");
    WarnWhenExecsStayDumpable(path);
    const auto warned = cap.appender().Messages(logging::LogLevel::Warn);
    // Content that cannot be parsed has stays false, so it must log no warning either.
    EXPECT_EQ(warned.size(), c.stays ? 1u : 0u) << ::testing::PrintToString(cap.Lines());
    if (!warned.empty()) {
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // check.
      EXPECT_EQ(warned[0].rfind("fs.suid_dumpable is 1 on this host: processes stay dumpable after an exec", 0), 0u);
    }
  }
  EXPECT_FALSE(ExecsStayDumpable(tmp / "missing").has_value());
  // The host's own setting is one of the three.
  EXPECT_TRUE(ExecsStayDumpable().has_value());
}

}  // namespace
}  // namespace fg::worker

namespace fg::worker {
namespace {

// The mode and owner of a path, and its bytes.
struct Seen {
  mode_t mode = 0;
  uid_t uid = 0;
  std::string bytes;
};
Seen seen(const std::string& path) {
  struct stat st {};
  // A failed stat is recorded but does not stop the test; the zeroed struct then yields mode 0 and
  // uid 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits but keeps set-user-ID, set-group-ID and sticky: 0100111
  // becomes 0111.
  return {st.st_mode & 07777, st.st_uid, fg::testing::ReadFile(path)};
}

TEST(ProgramCopiesTest, WhatRunsIsCopiedExecuteOnlyIntoARootOnlyDirectoryAndRefreshedWhenItChanges) {
  // Mode 0755 lets uid 65534 pass through the directory to the program.
  fg::testing::TempDir tmp("fg-copies", {.mode = 0755});
  const std::string dir = tmp / "worker/programs";
  const std::string program = tmp / "prog";
  std::filesystem::copy_file("/usr/bin/true", program);
  ::chmod(program.c_str(), 0755);
  ProgramCopies copies(dir);
  const std::vector<uint32_t> groups = {4242};

  auto first = copies.CopiesFor(program, {}, 65534, 65534, groups);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].program, program);
  EXPECT_EQ(std::filesystem::path((*first)[0].copy).parent_path(), dir);
  const Seen copy = seen((*first)[0].copy);
  // No read bit is set for anyone, so reading the bytes back works only with root's override.
  EXPECT_EQ(copy.mode, 0111u);
  EXPECT_EQ(copy.uid, 0u);
  EXPECT_EQ(copy.bytes, fg::testing::ReadFile(program));
  EXPECT_EQ(seen(dir).mode, 0700u);
  // The same program again: the same copy.
  auto again = copies.CopiesFor(program, {}, 65534, 65534, groups);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].copy, (*first)[0].copy);

  // A new version: a new copy, and the old one is gone.
  std::filesystem::remove(program);
  // Without an overwrite option copy_file fails on an existing target, hence the removal first.
  std::filesystem::copy_file("/usr/bin/false", program);
  ::chmod(program.c_str(), 0755);
  auto changed = copies.CopiesFor(program, {}, 65534, 65534, groups);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_NE((*changed)[0].copy, (*first)[0].copy);
  EXPECT_EQ(seen((*changed)[0].copy).bytes, fg::testing::ReadFile("/usr/bin/false"));
  EXPECT_FALSE(std::filesystem::exists((*first)[0].copy));
}

TEST(ProgramCopiesTest, ScriptsGetTheirInterpreterCopiedAndWhatCannotOrNeedNotBeProtectedIsLeftAlone) {
  fg::testing::TempDir tmp("fg-copies", {.mode = 0755});
  const auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    fg::testing::WriteFile(tmp / name, text, mode);
    ::chmod((tmp / name).c_str(), mode);
    return tmp / name;
  };
  const auto binary = [&](const std::string& name, mode_t mode) {
    std::filesystem::copy_file("/usr/bin/true", tmp / name);
    ::chmod((tmp / name).c_str(), mode);
    return tmp / name;
  };
  struct Case {
    std::string what, path;
    std::vector<std::string> bound;  // the programs copies stand in for
    bool warned;
  };
  // Entries are built in order, so a.sh exists before d.sh names it as interpreter. For b.sh, env
  // comes first and then sh, found in /usr/bin because that precedes /bin in the search path.
  const std::vector<Case> cases = {
      {"a script", write("a.sh", "#!/bin/sh\nexit 0\n", 0755), {"/bin/sh"}, false},
      {"a script through env", write("b.sh", "#!/usr/bin/env  sh\nexit 0\n", 0755), {"/usr/bin/env", "/usr/bin/sh"},
       false},
      {"env with an option", write("c.sh", "#!/usr/bin/env -S sh -e\nexit 0\n", 0755), {"/usr/bin/env"}, false},
      {"a script run by a script", write("d.sh", "#!" + (tmp / "a.sh") + "\n", 0755), {}, true},
      {"no interpreter line", write("e.sh", "exit 0\n", 0755), {}, true},
      {"a binary only root may execute", binary("root-only", 0700), {}, false},
      {"a set-user-ID binary", binary("setuid", 04755), {}, false},
      {"no such program", tmp / "missing", {}, false},
  };
  // Shared by the cases, so later ones run with earlier copies already in place.
  ProgramCopies copies(tmp / "programs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fg::testing::LogCapture cap("runtime");
    auto got = copies.CopiesFor(c.path, {"/usr/bin", "/bin"}, 65534, 65534, {});
    // A program that gets no copy, even a missing one, is a success with an empty list, not an
    // error.
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> bound;
    for (const auto& b : *got) {
      bound.push_back(b.program);
      EXPECT_EQ(seen(b.copy).bytes, fg::testing::ReadFile(b.program));
    }
    // Compares order as well as content.
    EXPECT_EQ(bound, c.bound);
    EXPECT_EQ(cap.appender().Messages(logging::LogLevel::Warn).size(), c.warned ? 1u : 0u);
  }
}

}  // namespace
}  // namespace fg::worker
