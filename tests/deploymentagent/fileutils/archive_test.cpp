#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deploymentagent/fileutils/archives.h"
#include "deploymentagent/fileutils/file_utils.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::deploymentagent::fileutils {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using fg::testing::ReadFile;
using fg::testing::TempDir;
using fg::testing::WriteFile;

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A destination beside a directory holding a canary file that no archive may touch.
struct Sandbox {
  TempDir tmp{"fg-unpack"};
  std::string dest = tmp / "dest";
  std::string outside = tmp / "outside";
  std::string canary = tmp / "outside/canary";
  std::string archive = tmp / "archive";
  std::shared_ptr<Utils> utils = NewFileUtils(nullptr);

  Sandbox() {
    fs::create_directories(dest);
    WriteFile(canary, "canary", 0644);
  }
  Status Unpack(Format f) { return f == Format::Zip ? utils->UnpackZip(archive, dest) : utils->UnpackTarGz(archive, dest); }
  void ExpectCanaryUntouched() const {
    EXPECT_EQ(ReadFile(canary), "canary");
    EXPECT_EQ(listDir(outside), std::set<std::string>{"canary"});
    struct stat st {};
    ASSERT_EQ(::stat(canary.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
};

struct HostileCase {
  std::string what;
  Format format;
  // The entries, given the sandbox (absolute names need its paths).
  std::function<std::vector<Entry>(const Sandbox&)> entries;
  // Anything planted in the destination before the unpack.
  std::function<void(const Sandbox&)> plant;
  std::string error;  // expected in the failure's text; empty: the unpack succeeds
};

std::vector<HostileCase> hostileCases() {
  return {
      {"zip link pointing out, then a file through it", Format::Zip,
       [](const Sandbox&) { return std::vector{Symlink("esc", "../outside"), File("esc/canary", "owned")}; }, nullptr,
       "its link points outside the destination"},
      {"zip absolute link, then a file through it", Format::Zip,
       [](const Sandbox& s) { return std::vector{Symlink("esc", s.outside), File("esc/canary", "owned")}; }, nullptr,
       "its link points outside the destination"},
      {"zip link that climbs after descending", Format::Zip,
       [](const Sandbox&) { return std::vector{Dir("a/"), Symlink("l", "a/../../outside")}; }, nullptr,
       "its link points outside the destination"},
      {"zip link inside, then a file through it", Format::Zip,
       [](const Sandbox&) { return std::vector{Dir("sub/"), Symlink("in", "sub"), File("in/x", "owned")}; }, nullptr,
       "goes through a symbolic link"},
      {"zip file through a link found in the destination", Format::Zip,
       [](const Sandbox&) { return std::vector{File("pre/canary", "owned")}; },
       [](const Sandbox& s) { fs::create_directory_symlink(s.outside, s.dest + "/pre"); }, "goes through a symbolic link"},
      {"zip file over a link found in the destination", Format::Zip,
       [](const Sandbox&) { return std::vector{File("file", "owned")}; },
       [](const Sandbox& s) { fs::create_symlink(s.canary, s.dest + "/file"); }, "a symbolic link is in its place"},
      {"zip file over a hard link to a file outside", Format::Zip,
       [](const Sandbox&) { return std::vector{File("hard", "fresh")}; },
       [](const Sandbox& s) { fs::create_hard_link(s.canary, s.dest + "/hard"); }, ""},
      {"zip name climbing with ..", Format::Zip,
       [](const Sandbox&) { return std::vector{File("../outside/canary", "owned")}; }, nullptr, "\"..\""},
      {"zip name climbing with .. deeper down", Format::Zip,
       [](const Sandbox&) { return std::vector{File("a/b/../../../outside/canary", "owned")}; }, nullptr, "\"..\""},
      {"zip absolute name", Format::Zip,
       [](const Sandbox& s) { return std::vector{File(s.canary, "owned")}; }, nullptr, "absolute name"},
      {"zip setuid file", Format::Zip,
       [](const Sandbox&) { return std::vector{File("bin/tool", "#!/bin/sh\n", 04755)}; }, nullptr,
       "setuid and setgid permissions are not allowed, filename: tool"},
      {"zip setgid directory", Format::Zip, [](const Sandbox&) { return std::vector{Dir("shared/", 02775)}; }, nullptr,
       "setuid and setgid permissions are not allowed, filename: shared"},
      {"tar symlink, then a file through it", Format::TarGz,
       [](const Sandbox& s) { return std::vector{Symlink("esc", s.outside), File("esc/canary", "owned")}; }, nullptr,
       "Failed to extract tar.gz file: Unknown header flag: 50"},
      {"tar hard link to a file outside", Format::TarGz,
       [](const Sandbox& s) { return std::vector{Hardlink("h", s.canary)}; }, nullptr,
       "Failed to extract tar.gz file: Unknown header flag: 49"},
      {"tar name climbing with ..", Format::TarGz,
       [](const Sandbox&) { return std::vector{File("../outside/canary", "owned")}; }, nullptr, "\"..\""},
      {"tar absolute name", Format::TarGz, [](const Sandbox& s) { return std::vector{File(s.canary, "owned")}; },
       nullptr, "absolute name"},
      {"tar file through a link found in the destination", Format::TarGz,
       [](const Sandbox&) { return std::vector{File("pre/canary", "owned")}; },
       [](const Sandbox& s) { fs::create_directory_symlink(s.outside, s.dest + "/pre"); }, "goes through a symbolic link"},
      {"tar setgid file", Format::TarGz, [](const Sandbox&) { return std::vector{File("x/run", "", 02755)}; }, nullptr,
       "setuid and setgid permissions are not allowed, filename: run"},
  };
}

TEST(UnpackTest, HostileArchivesLeaveEverythingOutsideTheDestinationUntouched) {
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.what);
    Sandbox s;
    WriteArchive(s.archive, c.format, c.entries(s));
    if (c.plant) c.plant(s);
    auto st = s.Unpack(c.format);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    }
    s.ExpectCanaryUntouched();
  }
}

TEST(UnpackTest, AFileReplacingAHardLinkGetsTheNewContentAndTheOtherNameKeepsItsOwn) {
  Sandbox s;
  fs::create_hard_link(s.canary, s.dest + "/hard");
  WriteArchive(s.archive, Format::Zip, {File("hard", "fresh")});
  ASSERT_TRUE(s.Unpack(Format::Zip).has_value());
  EXPECT_EQ(ReadFile(s.dest + "/hard"), "fresh");
  EXPECT_EQ(fs::hard_link_count(s.canary), 1u);
  s.ExpectCanaryUntouched();
}

TEST(UnpackTest, ARefusedEntryIsNotWrittenAndTheEntriesBeforeItStay) {
  for (Format f : {Format::Zip, Format::TarGz}) {
    Sandbox s;
    WriteArchive(s.archive, f, {File("first.txt", "1"), File("bin/tool", "x", 04755), File("last.txt", "3")});
    ASSERT_FALSE(s.Unpack(f).has_value());
    EXPECT_EQ(ReadFile(s.dest + "/first.txt"), "1");
    EXPECT_FALSE(fs::exists(s.dest + "/bin/tool"));
    EXPECT_FALSE(fs::exists(s.dest + "/last.txt"));
  }
}

TEST(UnpackTest, WellFormedArchivesUnpackWithTheirTreeContentAndOwnerBits) {
  for (Format f : {Format::Zip, Format::TarGz}) {
    SCOPED_TRACE(f == Format::Zip ? "zip" : "tar.gz");
    Sandbox s;
    WriteArchive(s.archive, f,
                 {Dir("lib/"), File("lib/a.py", "print(1)\n", 0444), File("deep/er/b.txt", "b", 0640),
                  File("./top.txt", "top"), File("empty", "")});
    // A second unpack over the first (a redeployment) empties and rewrites the files.
    ASSERT_TRUE(s.Unpack(f).has_value());
    ASSERT_TRUE(s.Unpack(f).has_value());
    EXPECT_EQ(ReadFile(s.dest + "/lib/a.py"), "print(1)\n");
    EXPECT_EQ(ReadFile(s.dest + "/deep/er/b.txt"), "b");
    EXPECT_EQ(ReadFile(s.dest + "/top.txt"), "top");
    EXPECT_TRUE(fs::is_regular_file(s.dest + "/empty"));
    struct stat st {};
    ASSERT_EQ(::stat((s.dest + "/lib/a.py").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u);  // the owner's bits are added to the entry's 0444
    s.ExpectCanaryUntouched();
  }
}

TEST(UnpackTest, ZipLinksThatStayInsideAreMade) {
  Sandbox s;
  WriteArchive(s.archive, Format::Zip,
               {File("lib/real.so", "elf"), Symlink("lib/alias.so", "real.so"), Symlink("bin/tool", "../lib/real.so"),
                Symlink("here", ".")});
  fs::create_directories(s.dest + "/bin");
  WriteFile(s.dest + "/bin/tool", "old");  // an earlier deployment's file in the link's place
  ASSERT_TRUE(s.Unpack(Format::Zip).has_value());
  EXPECT_EQ(fs::read_symlink(s.dest + "/lib/alias.so"), "real.so");
  EXPECT_EQ(fs::read_symlink(s.dest + "/bin/tool"), "../lib/real.so");
  EXPECT_EQ(ReadFile(s.dest + "/bin/tool"), "elf");
  EXPECT_TRUE(isLink(s.dest + "/here"));
}

TEST(UnpackTest, ArchivesMadeByTheZipAndTarCommandsUnpack) {
  Sandbox s;
  const std::string src = s.tmp / "src";
  WriteFile(src + "/app/main.py", "main");
  WriteFile(src + "/app/data/x.bin", std::string(100000, 'x'));
  fs::create_symlink("main.py", src + "/app/entry.py");
  const std::string zip = s.tmp / "a.zip", tgz = s.tmp / "a.tar.gz";
  ASSERT_EQ(fg::testing::RunProgram({"sh", "-c", "cd '" + src + "' && zip -qry '" + zip + "' app"}).status, 0);
  // "./" entries, as a tree packed from inside gives.
  ASSERT_EQ(fg::testing::RunProgram({"tar", "-C", src + "/app", "--exclude=entry.py", "-czf", tgz, "."}).status, 0);

  ASSERT_TRUE(s.utils->UnpackFile(zip, "zip", s.dest + "").has_value());
  EXPECT_EQ(ReadFile(s.dest + "/app/main.py"), "main");
  EXPECT_EQ(fs::read_symlink(s.dest + "/app/entry.py"), "main.py");
  EXPECT_EQ(fs::file_size(s.dest + "/app/data/x.bin"), 100000u);

  const std::string dest2 = s.tmp / "dest2/made";  // a missing destination is made, as entries' parents are
  ASSERT_TRUE(s.utils->UnpackFile(tgz, "tar.gz", dest2).has_value());
  EXPECT_EQ(ReadFile(dest2 + "/main.py"), "main");
  EXPECT_EQ(fs::file_size(dest2 + "/data/x.bin"), 100000u);
}

TEST(UnpackTest, TruncatedGarbageAndMistypedArchivesFailCleanly) {
  Sandbox s;
  const std::string big(300000, 'q');
  const std::string zip = s.tmp / "good.zip", tgz = s.tmp / "good.tar.gz", tar = s.tmp / "plain.tar";
  WriteArchive(zip, Format::Zip, {File("a", big), File("b", big)});
  WriteArchive(tgz, Format::TarGz, {File("a", big), File("b", big)});
  {
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, tar.c_str()), ARCHIVE_OK);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "a");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, 1);
    archive_write_header(a, e);
    archive_write_data(a, "x", 1);
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
  }
  auto cut = [&](const std::string& from, size_t keep) {
    std::string data = ReadFile(from).substr(0, keep);
    std::string to = from + ".cut" + std::to_string(keep);
    WriteFile(to, data);
    return to;
  };
  const std::string zipBytes = ReadFile(zip), tgzBytes = ReadFile(tgz);
  std::string garbage;
  for (int i = 0; i < 5000; ++i) garbage += static_cast<char>((i * 7919 + 13) & 0xff);
  WriteFile(s.tmp / "garbage", garbage);
  WriteFile(s.tmp / "empty", "");
  // A zip whose central directory claims more than the data holds.
  std::string lying = zipBytes;
  for (size_t i = lying.size() - 22; i < lying.size(); ++i) lying[i] = static_cast<char>(0xff);
  WriteFile(s.tmp / "lying.zip", lying);

  struct Case {
    std::string archive, type;
  };
  std::vector<Case> cases = {
      {cut(zip, zipBytes.size() / 2), "zip"}, {cut(zip, zipBytes.size() - 10), "zip"},
      {cut(tgz, tgzBytes.size() / 2), "tar.gz"}, {cut(tgz, 20), "tar.gz"},
      {s.tmp / "garbage", "zip"}, {s.tmp / "garbage", "tar.gz"},
      {s.tmp / "empty", "zip"}, {s.tmp / "lying.zip", "zip"},
      {tar, "tar.gz"},  // not compressed
      {zip, "tar.gz"},  {tgz, "zip"},
      {s.tmp / "missing", "zip"}, {s.tmp / "missing", "tar.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive + " as " + c.type);
    auto st = s.utils->UnpackFile(c.archive, c.type, s.dest);
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(st.error().Message().empty());
  }
  auto st = s.utils->UnpackFile(zip, "rar", s.dest);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Invalid compressed file type for file: " + zip + ", file type: rar");
  s.ExpectCanaryUntouched();
}

TEST(UnpackTest, SetUidCheckNamesTheEntrysBaseName) {
  struct Case {
    std::string name;
    platform::FileMode mode;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"a/b/tool", 0755 | platform::ModeSetuid, "setuid and setgid permissions are not allowed, filename: tool"},
           {"dir/", platform::ModeDir | platform::ModeSetgid | 0755,
            "setuid and setgid permissions are not allowed, filename: dir"},
           {"plain", 0777 | platform::ModeSticky, ""},
       }) {
    auto st = validateSetUidAndGidPermission(c.name, c.mode);
    EXPECT_EQ(st.has_value() ? "" : st.error().Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace fg::deploymentagent::fileutils
