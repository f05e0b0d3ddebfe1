// The search for a program named without a directory.
#include "process/path_lookup.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fg::process {
namespace {

using fg::testing::TempDir;

// The number of entries is one more than the number of colons, so an empty string gives one empty
// entry. Skipping such entries is left to LookPath.
TEST(SplitSearchPath, KeepsEveryEntryInOrder) {
  EXPECT_EQ(SplitSearchPath("/usr/bin:/bin"), (std::vector<std::string>{"/usr/bin", "/bin"}));
  EXPECT_EQ(SplitSearchPath(":/bin:"), (std::vector<std::string>{"", "/bin", ""}));
  EXPECT_EQ(SplitSearchPath(""), (std::vector<std::string>{""}));
}

TEST(LookPath, FirstListedExecutableSkippingEmptyEntriesDirectoriesAndPlainFiles) {
  TempDir inst;
  const auto d = [&](const std::string& name) {
    std::filesystem::create_directories(inst.path() + "/" + name);
    return inst.path() + "/" + name;
  };
  const std::string empty = d("empty"), asDir = d("asdir"), plain = d("plain"), first = d("first"),
                    second = d("second"), linked = d("linked");
  std::filesystem::create_directories(asDir + "/tool");
  { std::ofstream(plain + "/tool") << "x"; }
  ::chmod((plain + "/tool").c_str(), 0644);
  for (const auto& dir : {first, second}) {
    { std::ofstream(dir + "/tool") << "#!/bin/sh\n"; }
    ::chmod((dir + "/tool").c_str(), 0700);
  }
  std::filesystem::create_symlink(first + "/tool", linked + "/tool");

  // List order decides, so second wins over first. The entries before it fail for different
  // reasons: no such file, an empty entry, a directory called tool, and a file without an execute
  // bit.
  EXPECT_EQ(LookPath("tool", {empty, "", asDir, plain, second, first}).value(), second + "/tool");
  // The extra slash is not doubled, and the result names the link, not its target.
  EXPECT_EQ(LookPath("tool", {linked + "/", first}).value(), linked + "/tool");
  // Entries are joined by single spaces, so the empty one shows up as two spaces in a row.
  EXPECT_EQ(LookPath("tool", {empty, "", asDir}).error().Message(),
            "cannot find executable tool under any of the provided paths [" + empty + "  " + asDir + "]");
  EXPECT_EQ(LookPath("tool", {}).error().Message(),
            "cannot find executable tool under any of the provided paths []");
}

TEST(LookPath, AnEmptyEntryIsNeverTheCurrentDirectory) {
  TempDir inst;
  const std::string tool = inst.path() + "/tool";
  { std::ofstream(tool) << "#!/bin/sh\n"; }
  ::chmod(tool.c_str(), 0755);
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored before anything is
  // asserted.
  std::filesystem::current_path(inst.path());
  auto found = LookPath("tool", {"", "."});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(found.value(), "tool");  // only the entry that names the directory finds it
  EXPECT_FALSE(LookPath("tool", {""}));
}

TEST(IsExecutable, ARegularFileTheCallerMayRun) {
  TempDir inst;
  const std::string file = inst.path() + "/f", link = inst.path() + "/l";
  { std::ofstream(file) << "x"; }
  ::chmod(file.c_str(), 0644);
  // This holds for root too, which may not execute a regular file that has no execute bit at all.
  EXPECT_FALSE(IsExecutable(file));
  ::chmod(file.c_str(), 0100);
  EXPECT_TRUE(IsExecutable(file));
  std::filesystem::create_symlink(file, link);
  EXPECT_TRUE(IsExecutable(link));
  // A directory usually has execute bits, which there mean permission to search it, so the file
  // type has to be checked as well.
  EXPECT_FALSE(IsExecutable(inst.path()));
  EXPECT_FALSE(IsExecutable(inst.path() + "/missing"));
}

}  // namespace
}  // namespace fg::process
