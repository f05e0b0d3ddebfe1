/*
 * Runs the file access functions against real temporary directories and checks the state left on
 * disk, the order of system calls, and the exact text of log records and errors. Disk state is
 * read back with factsOf, while a RecordingSyscall supplies the call list and injects failures
 * from its declaration to the end of its scope. Setup uses plain libc calls, so it neither appears
 * in that list nor trips an injected failure. Several tests give files to id 1234, create device
 * nodes and expect untouched entries to belong to uid 0, so they need to run as root.
 */
#include "fileaccess/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "fileaccess/fixtures.h"

namespace fg::fileaccess {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using fileaccess::testing::factsOf;
using fileaccess::testing::makeDir;
using fileaccess::testing::RecordingSyscall;
using fileaccess::testing::TempDir;
using fileaccess::testing::writeFile;

// Serves as both user and group id. It must differ from 0, because the tests tell changed entries
// from untouched ones by it; chown takes plain numbers, so no such account has to exist.
constexpr uint32_t kOther = 1234;

// A record's text as the logger encodes it, without the final line feed.
template <class... F>
std::string encoded(std::string_view message, const F&... fields) {
  // At least one field has to be passed, since an array cannot be deduced from an empty list.
  const logging::Field fs[] = {fields...};
  std::string out = logging::EncodeMessage(message, fs);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The "runtime" records of interest: message text and fields, in order.
std::vector<std::string> fileUtilLines(const fg::testing::LogCapture& cap) {
  std::vector<std::string> out;
  // rfind with position 0 can match only at the very start, so each test here is a prefix test.
  // Unrelated records are dropped, which lets callers compare the complete list and its order.
  for (auto& m : cap.Messages())
    if (m.rfind("changed", 0) == 0 || m.rfind("temporarily", 0) == 0 || m.rfind("Creating", 0) == 0) out.push_back(m);
  return out;
}

TEST(FileAccessTest, ValidateNamesEveryMissingPart) {
  struct Case {
    FileAccess access;
    std::string want;  // empty: valid
  };
  // The parts are given as user, group, mode. A single missing part yields its bare message; two
  // or more are joined by line feeds in that order under a "multiple errors:" heading.
  const Case cases[] = {
      {{1, 2, 0700}, ""},
      {{std::nullopt, 2, 0700}, "invalid nil user id"},
      {{1, std::nullopt, std::nullopt}, "multiple errors:\ninvalid nil group id\ninvalid nil file mode"},
      {{}, "multiple errors:\ninvalid nil user id\ninvalid nil group id\ninvalid nil file mode"},
  };
  for (const auto& c : cases) {
    auto s = c.access.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value());
    } else {
      // Fatal on purpose of the next line: error() may be read only when the status holds no
      // value.
      ASSERT_FALSE(s.has_value()) << c.want;
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
}

TEST(FileAccessTest, PresetsCarryTheDaemonsIds) {
  // The presets must follow the real ids of the process, not fixed numbers, so the expected values
  // come from getuid and getgid.
  EXPECT_EQ(DaemonUid(), ::getuid());
  EXPECT_EQ(DaemonGid(), ::getgid());
  const std::pair<const FileAccess*, uint32_t> cases[] = {
      {&DaemonUserOnlyRWX, 0700}, {&DaemonUserOnlyRW, 0600}, {&DaemonUserRWXAllRX, 0755}, {&DaemonUserRWXAllRWX, 0777}};
  for (auto [a, mode] : cases) {
    EXPECT_EQ(a->UserOwnerId, ::getuid());
    EXPECT_EQ(a->GroupOwnerId, ::getgid());
    EXPECT_EQ(a->FileMode, mode);
  }
  // 7 and 8 differ so that swapped user and group arguments would show.
  EXPECT_EQ(UserOnlyRW(7, 8).FileMode, 0600u);
  EXPECT_EQ(UserOnlyRW(7, 8).UserOwnerId, 7u);
  EXPECT_EQ(UserOnlyRW(7, 8).GroupOwnerId, 8u);
}

TEST(ConditionalSetPermissionsTest, MatchingPathCostsOnlyTheLstat) {
  TempDir t;
  const std::string d = t / "d";
  makeDir(d, 0755);
  RecordingSyscall sys;
  fg::testing::LogCapture cap("runtime");
  ASSERT_TRUE(ConditionalSetPermissions(d, DaemonUserRWXAllRX));
  // Mode 0755 and the owner already match, so the function has to stop after looking: no open, no
  // chmod, no chown and, as checked next, no log record.
  EXPECT_THAT(sys.Calls(), ElementsAre("Lstat " + d));
  EXPECT_TRUE(fileUtilLines(cap).empty());
}

TEST(ConditionalSetPermissionsTest, AnotherUsersFileIsTakenOverForTheModeChangeThenGivenBack) {
  TempDir t;
  const std::string f = t / "f";
  writeFile(f, "x", 0644);
  ASSERT_EQ(::chown(f.c_str(), kOther, kOther), 0);
  RecordingSyscall sys;
  fg::testing::LogCapture cap("runtime");

  ASSERT_TRUE(ConditionalSetPermissions(f, FileAccess{kOther, kOther, 0600}));

  // The file belongs to 1234 and its mode must go from 0644 to 0600. It is opened and looked at
  // through the descriptor (the empty name after "Fstatat "), uid 0 takes it with -1 leaving the
  // group alone, the mode is set, and last it goes to 1234:1234. The final chown is needed even
  // though the owner was right at the start, because the takeover changed it.
  EXPECT_THAT(sys.Calls(), ElementsAre("Lstat " + f, "Openat " + f, "Fstatat ", "Fchownat 0 -1", "Chmod 00000000600",
                                       "Fchownat 1234 1234"));
  const auto facts = factsOf(f);
  EXPECT_EQ(facts.perm, 0600u);
  EXPECT_EQ(facts.uid, kOther);
  EXPECT_EQ(facts.gid, kOther);
  // The takeover record has just the new uid, as the group is not touched at that step; the
  // closing record has both ids.
  EXPECT_THAT(fileUtilLines(cap),
              ElementsAre(encoded("temporarily changed owner", logging::String("path", f), logging::Uint("new uid", 0)),
                          encoded("changed mode", logging::String("path", f), logging::String("new mode", "00000000600")),
                          encoded("changed ownership", logging::String("path", f), logging::Uint("new uid", 1234),
                                  logging::Uint("new gid", 1234))));
}

TEST(ConditionalSetPermissionsTest, SymlinkKeepsItsModeAndOnlyItsOwnershipChanges) {
  TempDir t;
  const std::string target = t / "target";
  const std::string link = t / "link";
  writeFile(target, "t", 0644);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  RecordingSyscall sys;

  ASSERT_TRUE(ConditionalSetPermissions(link, FileAccess{kOther, kOther, 0600}));

  // A chmod by path would follow the link and alter the target, so for a link the requested 0600
  // must lead to no Chmod call at all.
  EXPECT_TRUE(sys.Calls("Chmod").empty());
  const auto l = factsOf(link);
  EXPECT_EQ(l.type, static_cast<uint32_t>(S_IFLNK));
  EXPECT_EQ(l.uid, kOther);
  EXPECT_EQ(l.gid, kOther);
  // The target keeps the mode and owner from its creation, which shows that the ownership change
  // was applied to the link itself.
  const auto tf = factsOf(target);
  EXPECT_EQ(tf.perm, 0644u);
  EXPECT_EQ(tf.uid, 0u);
}

TEST(ConditionalSetPermissionsTest, ModeTextsInMessagesAndFields) {
  TempDir t;
  struct Case {
    bool dir;
    uint32_t have, want;
    std::string text;
  };
  // Texts are eleven octal digits of the platform mode, not of st_mode. The leading 2 in
  // 20000000755 is the directory bit, bit 31; 02775 on a directory becomes 20020000775.
  const Case cases[] = {
      {false, 0644, 0600, "00000000600"},
      {true, 0700, 0755, "20000000755"},
      {true, 0755, 02775, "20020000775"},  // set-group-id is bit 22
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string p = t / std::to_string(i++);
    if (c.dir) {
      makeDir(p, c.have);
    } else {
      writeFile(p, "", c.have);
    }
    // The table holds Unix mode bits, while FileAccess uses the platform's own bit for
    // set-group-id. So 02775 is split into 0775 plus ModeSetgid, and factsOf reads it back from
    // disk as 02775.
    const FileAccess a{0, 0, (c.want & 0777) | ((c.want & 02000) ? platform::ModeSetgid : 0)};
    {
      RecordingSyscall sys;
      // The recorder fails the call before forwarding it, so the mode on disk stays at c.have and
      // the second, real call below still has a change to make. The inner scope ends the
      // injection.
      sys.FailWith("Chmod", EPERM);
      auto s = ConditionalSetPermissions(p, a);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(),
                fmt::format("error while changing mode in '{}' to {}: Operation not permitted", p, c.text));
      EXPECT_EQ(s.error().Errno(), EPERM);
    }
    fg::testing::LogCapture cap("runtime");
    ASSERT_TRUE(ConditionalSetPermissions(p, a));
    EXPECT_TRUE(cap.Contains(encoded("changed mode", logging::String("path", p), logging::String("new mode", c.text))))
        << c.text;
    EXPECT_EQ(factsOf(p).perm, c.want);
  }
}

TEST(ConditionalSetPermissionsTest, FailuresNameWhatFailed) {
  TempDir t;
  const std::string f = t / "f";
  writeFile(f, "", 0644);
  ASSERT_EQ(::chown(f.c_str(), kOther, kOther), 0);
  struct Case {
    std::string path;
    FileAccess access;
    std::string failOp;
    std::string want;
  };
  // f belongs to 1234 with mode 0644. Asking for 0600 needs the takeover first, so a failing
  // Fchownat reports "change uid to 0". Asking for 5:6 with 0644 leaves the mode alone and goes
  // straight to the final chown, so the same injected failure yields the ownership message.
  const Case cases[] = {
      {t / "missing", DaemonUserOnlyRW, "", fmt::format("failed to stat path {}: No such file or directory", t / "missing")},
      {f, FileAccess{0, 0, std::nullopt}, "", "invalid parameters for setting path permissions: invalid nil file mode"},
      {f, FileAccess{kOther, kOther, 0600}, "Fchownat",
       fmt::format("failed to change uid to 0 in '{}': Operation not permitted", f)},
      {f, FileAccess{5, 6, 0644}, "Fchownat",
       fmt::format("error while changing ownership in '{}' to (uid=5,gid=6): Operation not permitted", f)},
  };
  for (const auto& c : cases) {
    RecordingSyscall sys;
    // An empty failOp means that the case fails by itself, without an injected error.
    if (!c.failOp.empty()) sys.FailWith(c.failOp, EPERM);
    auto s = ConditionalSetPermissions(c.path, c.access);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
  // Nothing after a failure: the mode stayed as it was.
  EXPECT_EQ(factsOf(f).perm, 0644u);
}

TEST(ConditionalSetPermissionsTest, SpecialFilesAlwaysGetTheirModeSet) {
  TempDir t;
  const std::string dev = t / "null";
  ASSERT_EQ(::mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  // The device already has mode 0600 and owner 0:0 in both rounds, yet each round must issue one
  // Chmod. A matching regular path or directory would stop after the Lstat.
  for (int round = 0; round < 2; ++round) {
    RecordingSyscall sys;
    ASSERT_TRUE(ConditionalSetPermissions(dev, FileAccess{0, 0, 0600}));
    EXPECT_EQ(sys.Calls("Chmod").size(), 1u);
  }
}

TEST(ConditionalCreateDirTest, MissingDirectoryEndsWithTheFullModeUnderAUmask) {
  TempDir t;
  const std::string d = t / "d";
  // With mask 022 a mkdir asking for 0777 gives only 0755, so the full mode can come only from a
  // later chmod. The mask belongs to the whole process, so it is restored before the first ASSERT
  // can leave the test.
  const mode_t old = ::umask(022);
  fg::testing::LogCapture cap("runtime");
  auto s = ConditionalCreateDir(d, FileAccess{0, 0, 0777});
  ::umask(old);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(factsOf(d).perm, 0777u);
  EXPECT_EQ(factsOf(d).type, static_cast<uint32_t>(S_IFDIR));
  EXPECT_TRUE(cap.Contains(encoded("Creating directory.", logging::String("dir", d))));
}

TEST(ConditionalCreateDirTest, ExistingPathOfAnyTypeIsAcceptedAndAdjusted) {
  TempDir t;
  const std::string f = t / "file";
  writeFile(f, "x", 0644);
  RecordingSyscall sys;
  ASSERT_TRUE(ConditionalCreateDir(f, FileAccess{kOther, kOther, 0600}));
  // The path is a regular file, and that is enough for it to count as existing: nothing is
  // created, and mode and owner are adjusted as for a directory.
  EXPECT_TRUE(sys.Calls("Mkdirat").empty());
  EXPECT_EQ(factsOf(f).perm, 0600u);
  EXPECT_EQ(factsOf(f).uid, kOther);
}

TEST(ConditionalCreateDirTest, Failures) {
  TempDir t;
  struct Case {
    std::string path;
    FileAccess access;
    std::string want;
  };
  // Validation comes before any work on the path. The second case shows that missing parents are
  // not created here, in contrast to ConditionalCreateAll.
  const Case cases[] = {
      {t / "x", FileAccess{std::nullopt, 0, 0700}, "invalid parameters for directory creation: invalid nil user id"},
      {t / "no/x", DaemonUserOnlyRWX,
       fmt::format("failed to create directory {}, err: No such file or directory", t / "no/x")},
  };
  for (const auto& c : cases) {
    auto s = ConditionalCreateDir(c.path, c.access);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
  // Looking below a regular file gives ENOTDIR rather than ENOENT. That is not taken as "missing",
  // so the call fails at the stat step and never tries to create anything.
  writeFile(t / "file", "", 0600);
  auto s = ConditionalCreateDir(t / "file/x", DaemonUserOnlyRWX);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), fmt::format("failed to stat directory {}: Not a directory", t / "file/x"));
}

TEST(ConditionalCreateAllTest, CreatesParentsAndAdjustsOnlyTheLast) {
  TempDir t;
  const std::string last = t / "a/b/c";
  const mode_t old = ::umask(022);
  // Asks for 0770 and owner 1234 under mask 022. The parents end up with 0770 & ~022 = 0750 and
  // stay with uid 0; the last directory gets the full mode and the new owner.
  auto s = ConditionalCreateAll(last, FileAccess{kOther, kOther, 0770});
  ::umask(old);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(factsOf(last).perm, 0770u);
  EXPECT_EQ(factsOf(last).uid, kOther);
  for (const auto& p : {t / "a", t / "a/b"}) {
    EXPECT_EQ(factsOf(p).perm, 0750u) << p;  // the same mode, reduced by the creation mask
    EXPECT_EQ(factsOf(p).uid, 0u) << p;
  }
  // A second call finds everything in place.
  RecordingSyscall sys;
  ASSERT_TRUE(ConditionalCreateAll(last, FileAccess{kOther, kOther, 0770}));
  // Two looks at the last directory and none at its parents: when it exists and matches, no
  // create, chmod or chown may follow.
  EXPECT_THAT(sys.Calls(), ElementsAre("Lstat " + last, "Lstat " + last));
}

TEST(RemoveTest, MissingPathIsSuccessWithoutDoingAnything) {
  TempDir t;
  RecordingSyscall sys;
  EXPECT_TRUE(RemoveDir(t / "missing"));
  EXPECT_TRUE(RemoveChildren(t / "missing"));
  // The Lstat comes from RemoveDir and the Openat from RemoveChildren. Each treats a missing path
  // at its first step as success, so no Unlinkat is reached.
  EXPECT_THAT(sys.Calls(), ElementsAre("Lstat " + (t / "missing"), "Openat " + (t / "missing")));
}

TEST(RemoveTest, RemoveDirTakesTheTreeButNotWhatItsLinksPointAt) {
  TempDir t, outside;
  writeFile(outside / "keep", "k", 0600);
  makeDir(t / "tree", 0700);
  // The directory has no write bit and the file in it is read-only; the removal must cope with
  // both and must not depend on the entries' modes being generous.
  makeDir(t / "tree/sub", 0500);
  writeFile(t / "tree/sub/f", "f", 0400);
  // One link leads to a directory and one to a file outside the tree. Both must be unlinked as
  // entries; descending through the first would delete "keep".
  ASSERT_EQ(::symlink(outside.path().c_str(), (t / "tree/sub/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "keep").c_str(), (t / "tree/outfile").c_str()), 0);

  ASSERT_TRUE(RemoveDir(t / "tree"));
  EXPECT_FALSE(factsOf(t / "tree").exists);
  EXPECT_EQ(factsOf(outside / "keep").content, "k");

  // A link given as the path goes itself, not its target.
  ASSERT_EQ(::symlink(outside.path().c_str(), (t / "link").c_str()), 0);
  ASSERT_TRUE(RemoveDir(t / "link"));
  EXPECT_FALSE(factsOf(t / "link").exists);
  EXPECT_TRUE(factsOf(outside / "keep").exists);
}

TEST(RemoveTest, RemoveChildrenEmptiesTheDirectoryAndKeepsIt) {
  TempDir t, outside;
  writeFile(outside / "keep", "k", 0600);
  const std::string d = t / "d";
  // The mode 0751 is checked again at the end, so a directory that was removed and made anew with
  // a default mode would be noticed.
  makeDir(d, 0751);
  makeDir(d + "/sub", 0700);
  writeFile(d + "/sub/f", "f", 0600);
  writeFile(d + "/g", "g", 0600);
  ASSERT_EQ(::symlink(outside.path().c_str(), (d + "/out").c_str()), 0);

  // Nested directories, files and links all have to go, while the directory itself keeps its type
  // and mode.
  ASSERT_TRUE(RemoveChildren(d));
  const auto facts = factsOf(d);
  EXPECT_EQ(facts.type, static_cast<uint32_t>(S_IFDIR));
  EXPECT_EQ(facts.perm, 0751u);
  EXPECT_TRUE(std::filesystem::is_empty(d));
  EXPECT_EQ(factsOf(outside / "keep").content, "k");
}

TEST(RemoveTest, RemoveChildrenRefusesALinkAsTheDirectory) {
  TempDir t, outside;
  writeFile(outside / "keep", "k", 0600);
  ASSERT_EQ(::symlink(outside.path().c_str(), (t / "link").c_str()), 0);
  // Unlike RemoveDir, which removes a link given as its path, this must fail: emptying the
  // directory through the link would delete the contents of another one.
  auto s = RemoveChildren(t / "link");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            fmt::format("failed to open directory {}: Not a directory", t / "link"));
  EXPECT_TRUE(factsOf(outside / "keep").exists);
}

TEST(RemoveTest, FailuresNameThePath) {
  TempDir t;
  makeDir(t / "d", 0700);
  writeFile(t / "d/f", "", 0600);
  RecordingSyscall sys;
  // The injected failure stays active for both removals and is raised before the real call, so d/f
  // is still there when RemoveDir runs.
  sys.FailWith("Unlinkat", EACCES);
  auto s = RemoveChildren(t / "d");
  ASSERT_FALSE(s.has_value());
  // RemoveChildren names the entry it could not remove, whereas RemoveDir names the directory it
  // was given. In both, the cause after the colon holds the path of the failing unlinkat.
  EXPECT_EQ(s.error().Message(), fmt::format("failed to remove file {0}/d/f: unlinkat {0}/d/f: Permission denied", t.path()));
  s = RemoveDir(t / "d");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            fmt::format("failed to remove directory {0}/d: unlinkat {0}/d/f: Permission denied", t.path()));
}

// ---- the daemon's own temporary directories ----------------------------------------------------

TEST(OwnTemporaryDirTest, WhatIsNotTheDaemonsOwnIsReplacedWithoutFollowingAnyLink) {
  // An existing entry is kept only if it is a real directory of the daemon's that others cannot
  // write to, as with 0755. The other plants are replaced by an empty directory with mode 0700,
  // and what a link points at must stay unchanged.
  struct Case {
    std::string what;
    // Returns void because the ASSERT macros need that. A failed ASSERT leaves just the lambda, so
    // the loop body below still goes on.
    std::function<void(const std::string& path, const std::string& elsewhere)> plant;
    uint32_t perm;       // of the directory in the end
    bool keptInside;     // what was planted inside stays
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&, const std::string&) {}, 0700, false},
      {"the daemon's own directory", [](const std::string& p, const std::string&) {
         makeDir(p, 0755);
         writeFile(p + "/inside", "x", 0600);
       }, 0755, true},
      {"a link to a directory", [](const std::string& p, const std::string& e) {
         ASSERT_EQ(::symlink(e.c_str(), p.c_str()), 0);
       }, 0700, false},
      {"a link to nothing", [](const std::string& p, const std::string& e) {
         ASSERT_EQ(::symlink((e + "/missing").c_str(), p.c_str()), 0);
       }, 0700, false},
      {"a plain file", [](const std::string& p, const std::string&) { writeFile(p, "x", 0600); }, 0700, false},
      {"another user's directory with a link inside", [](const std::string& p, const std::string& e) {
         makeDir(p, 0700);
         ASSERT_EQ(::symlink(e.c_str(), (p + "/inside").c_str()), 0);
         // lchown changes the link itself; chown would follow it and give "elsewhere" to the other
         // user.
         ASSERT_EQ(::lchown((p + "/inside").c_str(), kOther, kOther), 0);
         ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
       }, 0700, false},
      {"the daemon's directory that others may write", [](const std::string& p, const std::string&) {
         // Mode 0777 without the sticky bit leads to replacement; with it, 01777 is refused
         // instead, as a later test shows.
         makeDir(p, 0777);
         writeFile(p + "/inside", "x", 0600);
       }, 0700, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string elsewhere = t / "elsewhere", path = t / "tmp";
    makeDir(elsewhere, 0755);
    // "elsewhere" has an entry called "inside" too. If a planted link were still at the path,
    // path/inside would be found through it and the check for keptInside would fail.
    writeFile(elsewhere + "/inside", "x", 0644);
    // Taken before planting, then compared field by field after the call, so a changed owner, mode
    // or content behind a link is detected.
    const auto before = std::vector{factsOf(elsewhere), factsOf(elsewhere + "/inside")};
    c.plant(path, elsewhere);
    auto fd = OpenOwnTemporaryDir(path);
    ASSERT_TRUE(fd.has_value()) << fd.error().Message();
    const auto facts = factsOf(path);
    EXPECT_EQ(facts.type, static_cast<uint32_t>(S_IFDIR));
    EXPECT_EQ(facts.uid, DaemonUid());
    EXPECT_EQ(facts.perm, c.perm);
    EXPECT_EQ(factsOf(path + "/inside").exists, c.keptInside);
    // The descriptor is the directory now at the path.
    struct stat byFd {}, byPath {};
    // fstat looks at the open descriptor and lstat at the name. Equal inode numbers show that the
    // caller was not handed a directory that has since been replaced.
    ASSERT_EQ(::fstat(fd->Get(), &byFd), 0);
    ASSERT_EQ(::lstat(path.c_str(), &byPath), 0);
    EXPECT_EQ(byFd.st_ino, byPath.st_ino);
    EXPECT_EQ((std::vector{factsOf(elsewhere), factsOf(elsewhere + "/inside")}), before);
  }
}

TEST(OwnTemporaryDirTest, MissingParentsAreMadeForTheDaemonAlone) {
  TempDir t;
  // Parents get 0700 just like the last directory, so other users cannot enter any level that was
  // created on the way.
  ASSERT_TRUE(OpenOwnTemporaryDir(t / "a/b/tmp").has_value());
  for (const std::string& p : {t / "a", t / "a/b", t / "a/b/tmp"}) EXPECT_EQ(factsOf(p).perm, 0700u) << p;
}

TEST(OwnTemporaryDirTest, ADirectorySharedWithEveryoneIsRefusedAndLeftAsItIs) {
  TempDir t;
  const std::string shared = t / "shared";
  // The sticky bit marks a directory meant for many users, such as a system-wide temporary one.
  // Replacing it would delete other users' files, so the call must fail and leave mode and
  // contents alone.
  makeDir(shared, 01777);
  writeFile(shared + "/theirs", "x", 0644);
  auto fd = OpenOwnTemporaryDir(shared);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().Message(), "the temporary directory " + shared + " is shared with other users");
  // Callers can recognise this case by the error's identity and need not compare the message,
  // which contains the path.
  EXPECT_TRUE(fd.error().Is(kNotOwnDirectory));
  EXPECT_EQ(factsOf(shared).perm, 01777u);
  EXPECT_TRUE(factsOf(shared + "/theirs").exists);
}

TEST(FileAccessOfPathTest, ReportsThePathItself) {
  TempDir t;
  writeFile(t / "f", "", 0640);
  // User and group ids differ by one so that mixing them up would show.
  ASSERT_EQ(::chown((t / "f").c_str(), kOther, kOther + 1), 0);
  ASSERT_EQ(::symlink((t / "f").c_str(), (t / "l").c_str()), 0);
  auto f = FileAccessOfPath(t / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->UserOwnerId, kOther);
  EXPECT_EQ(f->GroupOwnerId, kOther + 1);
  EXPECT_EQ(f->FileMode, 0640u);
  auto l = FileAccessOfPath(t / "l");
  ASSERT_TRUE(l);
  // Links are reported themselves: Linux gives them mode 0777, and the platform's symlink bit is
  // added. Following the link would have given 0640.
  EXPECT_EQ(l->FileMode, platform::ModeSymlink | 0777);
  auto m = FileAccessOfPath(t / "missing");
  ASSERT_FALSE(m);
  // The message is the bare system text without the path, so a caller that wants the path in it
  // has to add it.
  EXPECT_EQ(m.error().Message(), "No such file or directory");
  EXPECT_EQ(m.error().Errno(), ENOENT);
}

TEST(MaskPathMirroringRootTest, MasksEtcHostsAndChangesNothingTheSecondTime) {
  TempDir m;
  fg::testing::LogCapture cap("runtime");
  // Needs an /etc/hosts on the machine running the test. The parent /etc is mirrored as a
  // directory with the same mode and owner, and the file itself is replaced by a character device
  // with mode 0.
  ASSERT_TRUE(MaskPathMirroringRoot("/etc/hosts", m.path()));

  const auto etc = factsOf("/etc");
  const auto mirrorEtc = factsOf(m / "etc");
  EXPECT_EQ(mirrorEtc.type, static_cast<uint32_t>(S_IFDIR));
  EXPECT_EQ(mirrorEtc.perm, etc.perm);
  EXPECT_EQ(mirrorEtc.uid, etc.uid);
  EXPECT_EQ(mirrorEtc.gid, etc.gid);
  const auto mask = factsOf(m / "etc/hosts");
  EXPECT_EQ(mask.type, static_cast<uint32_t>(S_IFCHR));
  EXPECT_EQ(mask.perm, 0u);
  EXPECT_EQ(mask.rdev, makedev(1, 3));
  EXPECT_TRUE(cap.Contains(encoded("Creating mask device.", logging::String("path", m / "etc/hosts"))));

  RecordingSyscall sys;
  ASSERT_TRUE(MaskPathMirroringRoot("/etc/hosts", m.path()));
  // With everything in place, the second run may look but not change: any recorded call other than
  // an Lstat fails the test.
  for (const auto& c : sys.Calls()) EXPECT_EQ(c.rfind("Lstat ", 0), 0u) << c;
  EXPECT_EQ(factsOf(m / "etc"), mirrorEtc);
  EXPECT_EQ(factsOf(m / "etc/hosts"), mask);
}

TEST(MaskPathMirroringRootTest, PathDirectlyUnderRootAlignsTheMirrorRootWithRoot) {
  TempDir m;
  // The mirror root starts with 0700 so that taking over the mode of "/" becomes visible. "/" is
  // the parent of /etc, so it is the directory to be mirrored here.
  ASSERT_EQ(::chmod(m.path().c_str(), 0700), 0);
  ASSERT_TRUE(MaskPathMirroringRoot("/etc", m.path()));
  const auto root = factsOf("/");
  EXPECT_EQ(factsOf(m.path()).perm, root.perm);
  // /etc is a directory, yet its mask is a character device: the kind of the masked path does not
  // matter.
  EXPECT_EQ(factsOf(m / "etc").type, static_cast<uint32_t>(S_IFCHR));
}

TEST(MaskPathMirroringRootTest, Failures) {
  TempDir m;
  auto s = MaskPathMirroringRoot("/nonexistent-fg/x", m.path());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "failed to resolve host path /nonexistent-fg/x: lstat /nonexistent-fg/x: No such file or directory");

  MaskSteps relative;
  // Replaces just the resolving step; the other steps of MaskSteps keep their defaults. A relative
  // result cannot be placed under the mirror root and must be refused.
  relative.resolve = [](const std::string&) -> Result<std::string> { return std::string("etc/hosts"); };
  s = MaskPathMirroringRoot("/etc/hosts", m.path(), relative);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "failed to obtain path to mask relative to /: Rel: can't make etc/hosts relative to /");

  MaskSteps noRoom;
  // The cause returned by the step is appended to the message, which names the device path inside
  // the mirror, not the host path.
  noRoom.maskDevice = [](const std::string&) -> Status { return Fail("no room"); };
  s = MaskPathMirroringRoot("/etc/hosts", m.path(), noRoom);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), fmt::format("failed to create mask device at directory {}: no room", m / "etc/hosts"));

  // A link where a mirror directory belongs is not walked through.
  TempDir m2, elsewhere;
  // With "etc" being a link, creating etc/hosts through it would put the device into "elsewhere".
  // The empty check at the end shows that nothing landed there.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (m2 / "etc").c_str()), 0);
  s = MaskPathMirroringRoot("/etc/hosts", m2.path());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), fmt::format("mirror path {} is not a directory", m2 / "etc"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// root/{B, a/{y, z/}, b} — "B" sorts before "a" byte-wise.
void makeTree(const TempDir& t) {
  makeDir(t / "root", 0700);
  // The entries are created as b, a, B, the reverse of the expected visiting order, so a walk that
  // followed creation order would be noticed.
  writeFile(t / "root/b", "b", 0644);
  makeDir(t / "root/a", 0700);
  makeDir(t / "root/a/z", 0700);
  writeFile(t / "root/a/y", "y", 0644);
  writeFile(t / "root/B", "B", 0644);
}

// The paths of the "changed ownership" records, relative to base, in order.
std::vector<std::string> ownershipPaths(const fg::testing::LogCapture& cap, const std::string& base) {
  std::vector<std::string> out;
  // The opening quote ties the match to the start of a quoted value. With base /tmp/x, a record
  // holding "/tmp/x/root/a" gives root/a: the text after the marker up to the closing quote.
  const std::string marker = "\"" + base + "/";
  for (auto& m : cap.Messages()) {
    if (m.rfind("changed ownership", 0) != 0) continue;
    const size_t at = m.find(marker);
    if (at == std::string::npos) continue;
    const size_t start = at + marker.size();
    out.push_back(m.substr(start, m.find('"', start) - start));
  }
  return out;
}

TEST(SetAccessRecursivelyTest, UnderVisitsBelowTheRootDepthFirstInLexicalOrder) {
  TempDir t, outside;
  makeTree(t);
  writeFile(outside / "host", "h", 0640);
  ASSERT_EQ(::symlink((outside / "host").c_str(), (t / "root/a/link").c_str()), 0);
  fg::testing::LogCapture cap("runtime");

  ASSERT_TRUE(SetAccessRecursivelyUnder(t / "root", FileAccess{kOther, kOther, 0600}));

  // A directory comes before its own entries, and those come before its next sibling, so root/a/z
  // precedes root/b. "root" is absent because this variant leaves the starting directory alone.
  EXPECT_THAT(ownershipPaths(cap, t.path()), ElementsAre("root/B", "root/a", "root/a/link", "root/a/y", "root/a/z", "root/b"));
  EXPECT_EQ(factsOf(t / "root").perm, 0700u);
  EXPECT_EQ(factsOf(t / "root").uid, 0u);
  // The plain variant gives directories the same 0600 as files, without search bits. root/a has
  // already been changed when its entries are visited, so the walk relies on root's rights to go
  // on.
  EXPECT_EQ(factsOf(t / "root/a").perm, 0600u);
  EXPECT_EQ(factsOf(t / "root/a/y").perm, 0600u);
  EXPECT_EQ(factsOf(t / "root/a/y").uid, kOther);
  // The link was visited and its own owner changed, but the file it points at must keep mode and
  // owner.
  const auto host = factsOf(outside / "host");
  EXPECT_EQ(host.perm, 0640u);
  EXPECT_EQ(host.uid, 0u);
}

TEST(SetAccessRecursivelyTest, PathSearchPermGivesDirectoriesTheSearchBits) {
  struct Case {
    uint32_t mode, dirMode;
  };
  // In each of the three classes, a read or a write bit adds the search bit. 0640 turns 6 into 7
  // and 4 into 5, giving 0750; 0020 gives 0030, so write alone is enough; 0000 stays 0000.
  for (auto c : {Case{0640, 0750}, Case{0604, 0705}, Case{0400, 0500}, Case{0000, 0000}, Case{0020, 0030}}) {
    TempDir t;
    makeTree(t);
    ASSERT_TRUE(SetAccessRecursivelyWithPathSearchPerm(t / "root", FileAccess{kOther, kOther, c.mode}));
    // Unlike SetAccessRecursivelyUnder, this variant changes the starting directory as well.
    for (const auto& d : {"root", "root/a", "root/a/z"}) {
      EXPECT_EQ(factsOf(t / d).perm, c.dirMode) << d << " for " << std::oct << c.mode;
      EXPECT_EQ(factsOf(t / d).uid, kOther) << d;
    }
    for (const auto& f : {"root/B", "root/b", "root/a/y"}) {
      EXPECT_EQ(factsOf(t / f).perm, c.mode) << f;
      EXPECT_EQ(factsOf(t / f).gid, kOther) << f;
    }
  }
}

TEST(SetAccessRecursivelyTest, FirstFailureStopsTheWalk) {
  TempDir t;
  makeTree(t);
  {
    RecordingSyscall sys;
    sys.FailWith("Chmod", EROFS);
    auto s = SetAccessRecursivelyUnder(t / "root", FileAccess{0, 0, 0600});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(),
              fmt::format("error while changing mode in '{}' to 00000000600: Read-only file system", t / "root/B"));
    // root/B comes first in lexical order. A single Chmod call shows that the walk did not go on
    // to the other entries after the error.
    EXPECT_EQ(sys.Calls("Chmod").size(), 1u);
  }
  auto s = SetAccessRecursivelyUnder(t / "missing", DaemonUserOnlyRW);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), fmt::format("lstat {}: No such file or directory", t / "missing"));
  s = SetAccessRecursivelyWithPathSearchPerm(t / "root", FileAccess{0, std::nullopt, 0600});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "invalid parameters for setting path permissions: invalid nil group id");
}

TEST(CopyFileTest, CopiesAndKeepsAnExistingDestinationsOwnerAndMode) {
  TempDir t;
  std::string big(200000, 'x');
  // One differing byte inside 200000 equal ones makes the comparison sensitive to blocks that are
  // lost or out of place.
  big[12345] = 'y';
  writeFile(t / "src", big, 0600);
  ASSERT_TRUE(CopyFile(t / "src", t / "new"));
  EXPECT_EQ(factsOf(t / "new").content, big);

  // The old content is longer than the new one. Without truncation the result would read "new
  // content that is longer".
  writeFile(t / "dst", "old content that is longer", 0640);
  ASSERT_EQ(::chown((t / "dst").c_str(), kOther, kOther), 0);
  writeFile(t / "small", "new", 0600);
  ASSERT_TRUE(CopyFile(t / "small", t / "dst"));
  const auto d = factsOf(t / "dst");
  EXPECT_EQ(d.content, "new");
  EXPECT_EQ(d.perm, 0640u);
  // The destination had its own owner and mode before the copy; keeping them means that its
  // content is overwritten in place.
  EXPECT_EQ(d.uid, kOther);
}

TEST(CopyFileTest, Failures) {
  TempDir t;
  writeFile(t / "src", "s", 0600);
  auto s = CopyFile(t / "missing", t / "dst");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), fmt::format("Failed to read file: open {}: No such file or directory", t / "missing"));
  s = CopyFile(t / "src", t / "no/dst");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            fmt::format("Failed to create file={0}: open {0}: No such file or directory", t / "no/dst"));
  // /dev/full opens normally but fails writes with ENOSPC, which reaches the write error without
  // filling a disk. Systems lacking the device skip this part.
  if (::access("/dev/full", W_OK) == 0) {
    s = CopyFile(t / "src", "/dev/full");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "Failed to write to file=/dev/full, write /dev/full: No space left on device");
  }
}

}  // namespace
}  // namespace fg::fileaccess
