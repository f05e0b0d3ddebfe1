// The one reader of the kernel's mount table.
#include "sandbox/mountinfo.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fg::sandbox {
namespace {

using ::testing::ElementsAre;

TEST(MountInfoTest, LinesReadEveryFieldAndUnescapeTheNames) {
  // Blanks separate the fields, so a name carries its own as octal escapes: \040 is a blank and
  // \011 a tab. The doubled backslashes keep C++ from decoding them first.
  auto m = ParseMountInfoLine("30 1 8:1 /a\\040b /mnt/my\\040disk rw,noatime shared:3 master:1 - ext4 /dev/my\\011sda rw,x=1");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->ID, 30);
  EXPECT_EQ(m->Parent, 1);
  EXPECT_EQ(m->Major, 8);
  EXPECT_EQ(m->Minor, 1);
  EXPECT_EQ(m->Root, "/a b");
  EXPECT_EQ(m->Mountpoint, "/mnt/my disk");
  EXPECT_EQ(m->Opts, "rw,noatime");
  // The line has two optional fields before the lone "-", shared:3 and master:1; only the first is
  // kept.
  EXPECT_EQ(m->Optional, "shared:3");
  EXPECT_EQ(m->Fstype, "ext4");
  EXPECT_EQ(m->Source, "/dev/my\tsda");
  EXPECT_EQ(m->VfsOpts, "rw,x=1");
}

TEST(MountInfoTest, ATableFailsOnADamagedLineOrPassesOverIt) {
  // The damaged line sits between two good ones, so the lenient count of 2 shows that parsing goes
  // on after it.
  const std::string text = "22 1 0:21 / /proc rw - proc proc rw\ngarbage\n31 1 8:2 / /data rw - ext4 /dev/sda2 rw\n";
  auto strict = ParseMountInfo(text);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), "Scanning 'garbage' failed: unexpected EOF");
  auto lenient = ParseMountInfo(text, DamagedLines::Skip);
  ASSERT_TRUE(lenient);
  ASSERT_EQ(lenient->size(), 2u);
  EXPECT_EQ(FindMount(*lenient, "/data")->Source, "/dev/sda2");
  EXPECT_EQ(FindMount(*lenient, "/nothing"), nullptr);
}

TEST(MountInfoTest, OptionsOfTheTopmostMountAtExactlyThePath) {
  // Mount 32 names 31 as its parent and shares its path, so it covers 31 and its options must win
  // for /data. The trailing damaged line must not spoil the lookups.
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
      "30 1 8:1 / /mnt/my\\040disk rw,noatime - ext4 /dev/sda1 rw\n"
      "31 1 8:2 / /data rw,relatime - ext4 /dev/sda2 rw\n"
      "32 31 8:3 / /data ro,nosuid - ext4 /dev/sda3 rw\n"
      "garbage\n";
  EXPECT_THAT(MountOptionsFromMountInfo(table, "/proc"), ElementsAre("rw", "nosuid", "nodev", "noexec", "relatime"));
  EXPECT_THAT(MountOptionsFromMountInfo(table, "/mnt/my disk"), ElementsAre("rw", "noatime"));
  EXPECT_THAT(MountOptionsFromMountInfo(table, "/data"), ElementsAre("ro", "nosuid"));
  // A path inside a mount, or one that is merely a prefix of a mount point, yields no options.
  EXPECT_TRUE(MountOptionsFromMountInfo(table, "/data/sub").empty());
  EXPECT_TRUE(MountOptionsFromMountInfo(table, "/mnt").empty());
}

TEST(MountInfoTest, TheRootIsAMountPointAndAFileBelowItIsNot) {
  // These three calls take no table, so the expectations rest on the test host's own mounts, /proc
  // among them.
  EXPECT_TRUE(IsMountPoint("/").value());
  EXPECT_TRUE(IsMountPoint("/proc").value());
  EXPECT_FALSE(IsMountPoint("/proc/self/status").value());
  auto missing = ReadMountInfo("/nonexistent/mountinfo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/mountinfo: No such file or directory");
}

}  // namespace
}  // namespace fg::sandbox
