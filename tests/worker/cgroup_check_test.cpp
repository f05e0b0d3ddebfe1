/*
 * Checks that the cgroup check accepts a process whose cgroup file names both the memory and
 * devices controllers, and otherwise reports what is missing. The fixture points the check at two
 * files in a temporary directory: the kernel's list, written in SetUp, and the process's own file,
 * which a test writes when it needs one. The kernel's list is looked at first, so its absence
 * decides the result. A last test runs the check on the real host where that is possible.
 */
#include "worker/cgroup_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fg::worker {
namespace {

namespace fs = std::filesystem;

class CgroupCheckTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    paths_.ProcCgroups = dir_ + "/cgroups";
    paths_.SelfCgroup = dir_ + "/self_cgroup";
    // A header alone is enough here: the cases below pass without any controller row in this file.
    std::ofstream(paths_.ProcCgroups) << "#subsys_name\thierarchy\tnum_cgroups\tenabled\n";
  }
  void WriteSelf(const std::string& text) { std::ofstream(paths_.SelfCgroup) << text; }

  const fg::testing::TempDir tmp_{"cgroup_check"};
  const std::string dir_ = tmp_.path();
  CgroupCheckPaths paths_;
};

TEST_F(CgroupCheckTest, NamesTheMissingControllers) {
  struct Case {
    const char* self;
    const char* want;  // empty: the check passes
  };
  // Each line reads number:controllers:path, with controllers separated by commas. Missing names
  // come out as devices, memory, and the wording switches between singular and plural.
  const Case cases[] = {
      {"5:devices:/\n4:memory:/a\n0::/\n", ""},
      {"3:cpu,cpuacct:/\n2:memory,devices:/x\n", ""},
      {"4:memory:/\n0::/\n", "The following cgroup subsystem is not mounted: devices"},
      {"5:devices:/\n", "The following cgroup subsystem is not mounted: memory"},
      {"0::/\n", "The following cgroup subsystems are not mounted: devices, memory"},
      // Lines without a colon are skipped; names are whole words.
      {"memory devices\n1:memoryx,devicesy:/\n", "The following cgroup subsystems are not mounted: devices, memory"},
      {"", "The following cgroup subsystems are not mounted: devices, memory"},
  };
  for (const auto& c : cases) {
    WriteSelf(c.self);
    Status st = validate(paths_);
    if (*c.want == '\0') {
      // The streamed error() is evaluated when the expectation fails, so it is not reached on a
      // passing Status.
      EXPECT_TRUE(st.has_value()) << c.self << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.self;
      EXPECT_EQ(st.error().Message(), c.want) << c.self;
    }
  }
}

TEST_F(CgroupCheckTest, KernelWithoutCgroupsIsRefusedBeforeReadingTheProcess) {
  fs::remove(paths_.ProcCgroups);
  WriteSelf("5:devices:/\n4:memory:/\n");
  Status st = validate(paths_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "The kernel in use does NOT support cgroup");
}

TEST_F(CgroupCheckTest, UnreadableProcessFileIsTheError) {
  Status st = validate(paths_);  // no self file
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Errno(), ENOENT) << st.error().Message();
}

TEST_F(CgroupCheckTest, LogsWhatItFinds) {
  auto& cap = CaptureLogger("runtime");
  WriteSelf("3:cpu,cpuacct:/\n");
  // The pair cpu,cpuacct shares one line and must come out as two names.
  auto found = mountedCgroups(paths_.SelfCgroup);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (std::set<std::string>{"cpu", "cpuacct"}));
  EXPECT_TRUE(cap.Contains("Finding mounted cgroups."));
  EXPECT_TRUE(cap.Contains("Found cgroup."));
  EXPECT_TRUE(cap.Contains("cpuacct"));
}

// The check against this host's own kernel and cgroup hierarchy.
TEST(CgroupCheckHost, PassesWhereMemoryAndDevicesControllersAreMounted) {
  struct stat st;
  // Both directories must exist; a host with just one skips the test.
  const bool v1 = ::stat("/sys/fs/cgroup/memory", &st) == 0 && ::stat("/sys/fs/cgroup/devices", &st) == 0;
  if (!v1) GTEST_SKIP() << "this host has no memory and devices controllers of the first cgroup version";
  Status result = validate();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
}

}  // namespace
}  // namespace fg::worker
