/*
 * Checks how owner, group and mode are read from a path, and the access decision made from them,
 * using real files that the fixture creates with chosen ids and modes. Access is granted when the
 * owner bits, the bits of a listed group, or the others bits allow it, so these are alternatives
 * and not the kernel's first matching class. Refusals are compared by their text, because it names
 * the ids, the access and the path.
 */
#include "group/validate/file_permissions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "group/files_fixture.h"
#include "platform/file_mode.h"

namespace fg::group::validate {
namespace {

using group::validatetest::FilesTest;
using group::validatetest::kNobody;
using group::validatetest::kNogroup;

TEST_F(FilesTest, OwnerGroupAndModeFollowLinks) {
  // User and group ids differ, so a result that swapped the two would fail.
  const std::string f = file("f", kNobody, 4242, 0640);
  const std::string link = symlink("link", f);
  for (const auto& p : {f, link}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(GetFileOwnerId(p).value(), kNobody);
    EXPECT_EQ(GetFileGroupOwnerId(p).value(), 4242u);
    EXPECT_EQ(GetFileMode(p).value(), platform::FileMode{0640});
  }
  // The mode carries the file type next to the permission bits, which is what tells a directory or
  // a device from a plain file.
  EXPECT_EQ(GetFileMode(root()).value(), platform::ModeDir | 0755);
  EXPECT_EQ(GetFileMode("/dev/null").value(), platform::ModeDevice | platform::ModeCharDevice | 0666);
}

TEST_F(FilesTest, StatFailures) {
  const std::string missing = root() + "/missing";
  auto r = GetFileOwnerId(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file doesn't exist, path: " + missing);
  // The link is followed, yet the error names the path that was asked for and not the missing
  // target.
  EXPECT_EQ(GetFileMode(symlink("dangling", missing)).error().Message(), "file doesn't exist, path: " + root() + "/dangling");

  // A plain file used as a parent directory fails differently from a missing file, so the system's
  // own reason has to reach the message.
  const std::string under = file("plain", 0, 0, 0644) + "/x";
  auto g = GetFileGroupOwnerId(under);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "failed to stat file, path: " + under + ": stat " + under + ": Not a directory");
}

TEST_F(FilesTest, HasAccessByOwnerGroupOrOthers) {
  struct Case {
    std::string name;
    uint32_t fileUid, fileGid;
    mode_t mode;
    uint32_t uid;
    std::vector<uint32_t> gids;
    std::string access;
    bool granted;
  };
  // For mode 0060 and groups 65534 and 4242, the first group does not match, the second does, and
  // its bits give both read and write. For user 0 on a file of mode 0400 owned by 65534, neither
  // owner nor group matches and others have no bits, so access is refused.
  const std::vector<Case> cases = {
      {"owner reads", kNobody, 1, 0400, kNobody, {}, "ro", true},
      {"owner cannot write", kNobody, 1, 0400, kNobody, {}, "rw", false},
      {"owner writes", kNobody, 1, 0600, kNobody, {}, "rw", true},
      {"owner without bits, others may", kNobody, 1, 0004, kNobody, {}, "ro", true},
      {"stranger to a private file", 1, 1, 0400, kNobody, {kNogroup}, "ro", false},
      {"any listed group", 1, 4242, 0060, kNobody, {kNogroup, 4242}, "rw", true},
      {"group read only", 1, 4242, 0040, kNobody, {4242}, "rw", false},
      {"write only by others", 1, 1, 0222, kNobody, {}, "wo", true},
      {"write only needs write", 1, 1, 0444, kNobody, {}, "wo", false},
      {"root gets no bypass", kNobody, kNogroup, 0400, 0, {0}, "ro", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = file(c.name, c.fileUid, c.fileGid, c.mode);
    auto st = HasAccess(c.uid, c.gids, c.access, p);
    EXPECT_EQ(st.has_value(), c.granted) << (st ? "" : st.error().Message());
  }
}

TEST_F(FilesTest, RefusalText) {
  const std::string p = file("private", 1, 1, 0400);
  auto st = HasAccess(kNobody, {kNogroup, 4242}, "ro", p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "user or group doesn't have permission on the file, userId: 65534, userGroupId: [65534 4242], access: ro, "
            "filePath: " + p);
  auto none = HasAccess(kNobody, {}, "rw", p);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("userGroupId: [], access: rw"), std::string::npos);

  // The file exists here, so the refusal comes from the access word alone.
  EXPECT_EQ(HasAccess(kNobody, {}, "rx", p).error().Message(), "unknown access: rx");
  EXPECT_EQ(HasAccess(kNobody, {}, "ro", root() + "/none").error().Message(), "file doesn't exist, path: " + root() + "/none");
}

TEST(HasAccess, DevNullIsOpenToEveryone) {
  EXPECT_TRUE(HasAccess(kNobody, {kNogroup}, "rw", "/dev/null"));
}

}  // namespace
}  // namespace fg::group::validate
