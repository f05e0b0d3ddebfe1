/*
 * Runs the zip and tar.gz unpackers against real archives on disk and checks both what they write
 * and what they leave alone. The usual route is that a Sandbox makes a destination beside an
 * outside directory, WriteArchive stores a list of entries at its archive path, Unpack extracts
 * that path, and the test then inspects the Status, the destination tree and the canary. The utils
 * pointer in Sandbox is the state the limit tests replace before calling Unpack, passing free
 * space, reserve, ratio or floor through FileUtilsOptions. Other archives come from direct
 * libarchive calls, from the zip and tar commands, or from cutting and editing the bytes of good
 * ones.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deployment/transfer/archives.h"
#include "deployment/transfer/transfer.h"
#include "support/bytes.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/peer_text.h"
#include "support/temp_dir.h"

namespace fg::deployment::transfer {
namespace {

using namespace deployment::transfer::testing;
namespace fs = std::filesystem;
using fg::testing::ReadFile;
using fg::testing::TempDir;
using fg::testing::WriteFile;

// Holds bare names without the directory part, in a set, so that a comparison does not depend on
// the order in which the file system lists them.
std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Uses lstat because stat would follow the link and report its target. A path that cannot be
// examined counts as not a link.
bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A destination beside a directory holding a canary file that no archive may touch.
struct Sandbox {
  // Must stay the first member: the paths below are initialized from it, and members are
  // initialized in declaration order.
  TempDir tmp{"fg-unpack"};
  std::string dest = tmp / "dest";
  std::string outside = tmp / "outside";
  std::string canary = tmp / "outside/canary";
  std::string archive = tmp / "archive";
  // Default options apply here. Tests of the limits replace this pointer after the sandbox is
  // built, and Unpack uses whatever it holds at the time of the call.
  std::shared_ptr<Utils> utils = NewFileUtils(nullptr);

  // Creates dest directly, while the outside directory comes into being through WriteFile, which
  // has to make the parent of the canary.
  Sandbox() {
    fs::create_directories(dest);
    WriteFile(canary, "canary", 0644);
  }
  Status Unpack(Format f) { return f == Format::Zip ? utils->UnpackZip(archive, dest) : utils->UnpackTarGz(archive, dest); }
  // Catches three kinds of damage: changed content, a file added beside the canary, and changed
  // permissions. An ASSERT that fails in here leaves this function but not the test that called
  // it.
  void ExpectCanaryUntouched() const {
    EXPECT_EQ(ReadFile(canary), "canary");
    EXPECT_EQ(listDir(outside), std::set<std::string>{"canary"});
    struct stat st {};
    ASSERT_EQ(::stat(canary.c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits along with the permissions, so
    // gaining one of those also fails the comparison with 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
};

// One row of the hostile table. The entries and the plant are functions because the absolute paths
// they need exist only once the row's own Sandbox has been made.
struct HostileCase {
  std::string what;
  Format format;
  // The entries, given the sandbox (absolute names need its paths).
  std::function<std::vector<Entry>(const Sandbox&)> entries;
  // Anything planted in the destination before the unpack.
  std::function<void(const Sandbox&)> plant;
  std::string error;  // expected in the failure's text; empty: the unpack succeeds
};

// Link targets are relative to the link's own directory: "a/../../outside" from a link at the top
// of dest goes into a, back to dest, then up to the outside directory. The tar rows expect flags
// 50 and 49, which are the ASCII codes of '2' and '1', the tar type flags for symbolic and hard
// links. The hard link row expects success, since replacing the name in dest leaves the outside
// file as it was.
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
    // A new sandbox per case keeps planted links and extracted files from leaking into the next
    // one.
    Sandbox s;
    WriteArchive(s.archive, c.format, c.entries(s));
    // Rows that plant nothing pass nullptr, which makes an empty std::function; calling that would
    // throw, hence the test. Planting comes before the unpack so that the link is already in place
    // when the entry is reached.
    if (c.plant) c.plant(s);
    auto st = s.Unpack(c.format);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      // A failed ASSERT returns from the whole test, so the remaining rows are then not run. It is
      // needed because error() is read just below.
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
      // Refused for what the archive holds: fetching it again cannot help.
      EXPECT_TRUE(st.error().Is(kArchiveRefusedErr));
    }
    // Runs for the row that succeeds as well: an accepted archive must not change the canary
    // either.
    s.ExpectCanaryUntouched();
  }
}

// An entry's name is the archive author's: every error that names it, or a path made of it,
// shows it escaped and cut, and the archive is refused all the same.
TEST(UnpackTest, AHostileEntryNameReachesTheErrorEscapedAndCut) {
  // Combines a terminal escape sequence, line breaks that could fake a separate line of output,
  // and a length of over 20,000 bytes. The length alone exceeds the 4096 passed to ErrorTextFault
  // below, so an error that quoted the name whole would be too long.
  const std::string hostile = "\x1b[2J\r\nFORGED line\n" + std::string(20000, 'n');
  struct Case {
    std::string what;
    Format format;
    std::vector<Entry> entries;
  } cases[] = {
      {"a setuid file", Format::Zip, {File("bin/" + hostile, "x", 04755)}},
      {"a setgid directory", Format::Zip, {Dir(hostile + "/", 02775)}},
      {"a name that climbs", Format::Zip, {File(hostile + "/../../x", "x")}},
      {"a directory name longer than the file system takes", Format::Zip, {File(hostile + "/x", "x")}},
      {"a file name longer than the file system takes", Format::Zip, {File(hostile, "x")}},
      {"a link that points outside", Format::Zip, {Symlink(hostile, "../outside")}},
      {"a setuid file in a tar", Format::TarGz, {File(hostile, "x", 04755)}},
      {"a directory name longer than the file system takes in a tar", Format::TarGz, {File(hostile + "/x", "x")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox s;
    WriteArchive(s.archive, c.format, c.entries);
    auto st = s.Unpack(c.format);
    ASSERT_FALSE(st.has_value());
    // The helper gives an empty string when it finds nothing wrong; otherwise the comparison
    // prints the fault it describes.
    EXPECT_EQ(fg::testing::ErrorTextFault(st.error(), 4096, hostile), "");
    s.ExpectCanaryUntouched();
  }
}

// Both names start out as one inode. Truncating and rewriting "hard" in place would change the
// canary too, so the unpacker has to remove the name and create a new file.
TEST(UnpackTest, AFileReplacingAHardLinkGetsTheNewContentAndTheOtherNameKeepsItsOwn) {
  Sandbox s;
  fs::create_hard_link(s.canary, s.dest + "/hard");
  WriteArchive(s.archive, Format::Zip, {File("hard", "fresh")});
  ASSERT_TRUE(s.Unpack(Format::Zip).has_value());
  EXPECT_EQ(ReadFile(s.dest + "/hard"), "fresh");
  // A count of 1 shows that the destination's name no longer shares the canary's inode, which
  // equal or different content alone would not prove.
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
    // The second pass meets the files of the first, lib/a.py among them, whose entry has no write
    // permission for its owner. It must still be replaceable.
    ASSERT_TRUE(s.Unpack(f).has_value());
    EXPECT_EQ(ReadFile(s.dest + "/lib/a.py"), "print(1)\n");
    EXPECT_EQ(ReadFile(s.dest + "/deep/er/b.txt"), "b");
    EXPECT_EQ(ReadFile(s.dest + "/top.txt"), "top");
    EXPECT_TRUE(fs::is_regular_file(s.dest + "/empty"));
    // For lib/a.py, 0444 with the owner's bits added is 0744, and masking with 0700 gives 0700.
    // The group and other bits are left out of the comparison.
    struct stat st {};
    ASSERT_EQ(::stat((s.dest + "/lib/a.py").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u);  // the owner's bits are added to the entry's 0444
    s.ExpectCanaryUntouched();
  }
}

// A link is judged by where it leads, not by whether it contains "..": bin/tool with the target
// "../lib/real.so" resolves to lib/real.so inside the destination. The target "." is the boundary
// case, naming the destination itself.
TEST(UnpackTest, ZipLinksThatStayInsideAreMade) {
  Sandbox s;
  WriteArchive(s.archive, Format::Zip,
               {File("lib/real.so", "elf"), Symlink("lib/alias.so", "real.so"), Symlink("bin/tool", "../lib/real.so"),
                Symlink("here", ".")});
  fs::create_directories(s.dest + "/bin");
  WriteFile(s.dest + "/bin/tool", "old");  // an earlier deployment's file in the link's place
  ASSERT_TRUE(s.Unpack(Format::Zip).has_value());
  // read_symlink returns the stored target text, so these lines check that the target was kept as
  // written in the archive, while the ReadFile below follows the link and checks that it resolves.
  EXPECT_EQ(fs::read_symlink(s.dest + "/lib/alias.so"), "real.so");
  EXPECT_EQ(fs::read_symlink(s.dest + "/bin/tool"), "../lib/real.so");
  EXPECT_EQ(ReadFile(s.dest + "/bin/tool"), "elf");
  EXPECT_TRUE(isLink(s.dest + "/here"));
}

// Covers archives from the common tools, whose headers can differ from those WriteArchive
// produces, and goes through UnpackFile, which picks the format from a type string.
TEST(UnpackTest, ArchivesMadeByTheZipAndTarCommandsUnpack) {
  Sandbox s;
  const std::string src = s.tmp / "src";
  WriteFile(src + "/app/main.py", "main");
  WriteFile(src + "/app/data/x.bin", std::string(100000, 'x'));
  fs::create_symlink("main.py", src + "/app/entry.py");
  const std::string zip = s.tmp / "a.zip", tgz = s.tmp / "a.tar.gz";
  // The y flag makes zip store entry.py as a link instead of a copy of main.py, which the
  // read_symlink check below relies on. The tar command excludes that link because the tar.gz
  // unpacker refuses link entries. The paths stand inside single quotes in the shell command, so
  // they must not contain one.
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

// A tar without compression holding one file of one byte, "x": a plain header and its data.
void writePlainTar(const std::string& path, const std::string& name) {
  // The ASSERT below ends only this helper, so a caller carries on without the file if opening it
  // fails.
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  // The size has to be set before the header is written, because the tar header records it ahead
  // of the data.
  archive_entry_set_size(e, 1);
  archive_write_header(a, e);
  archive_write_data(a, "x", 1);
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

// Here the requirement is an error with some text, whatever the damage; the wording is compared
// only for an unknown type.
TEST(UnpackTest, TruncatedGarbageAndMistypedArchivesFailCleanly) {
  Sandbox s;
  const std::string big(300000, 'q');
  const std::string zip = s.tmp / "good.zip", tgz = s.tmp / "good.tar.gz", tar = s.tmp / "plain.tar";
  WriteArchive(zip, Format::Zip, {File("a", big), File("b", big)});
  WriteArchive(tgz, Format::TarGz, {File("a", big), File("b", big)});
  writePlainTar(tar, "a");
  // The kept length is part of the new name, so two cuts of one archive do not overwrite each
  // other. The source file stays intact.
  auto cut = [&](const std::string& from, size_t keep) {
    std::string data = ReadFile(from).substr(0, keep);
    std::string to = from + ".cut" + std::to_string(keep);
    WriteFile(to, data);
    return to;
  };
  const std::string zipBytes = ReadFile(zip), tgzBytes = ReadFile(tgz);
  std::string garbage;
  // Gives the same bytes on every run, which keeps a failure repeatable. The first two are 13 and
  // 252 (7919 + 13 = 7932, low byte 252), matching neither the "PK" that opens a zip nor the 0x1f
  // 0x8b of gzip.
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
  // Cutting 10 bytes off the zip damages its closing directory record while the file data stays
  // whole. Keeping 20 bytes of the tar.gz leaves the gzip header and almost no compressed data.
  // The last rows give an intact archive the wrong type, or a path that does not exist.
  std::vector<Case> cases = {
      {cut(zip, zipBytes.size() / 2), "zip"}, {cut(zip, zipBytes.size() - 10), "zip"},
      {cut(tgz, tgzBytes.size() / 2), "tar.gz"}, {cut(tgz, 20), "tar.gz"},
      {s.tmp / "garbage", "zip"}, {s.tmp / "garbage", "tar.gz"},
      {s.tmp / "empty", "zip"}, {s.tmp / "lying.zip", "zip"},
      {tar, "tar.gz"},  // not compressed
      {zip, "tar.gz"},  {tgz, "zip"},
      {s.tmp / "missing", "zip"}, {s.tmp / "missing", "tar.gz"},
  };
  // The cases share one destination, so a later one may meet files an earlier one left; that is
  // why the contents of dest are not checked here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive + " as " + c.type);
    auto st = s.utils->UnpackFile(c.archive, c.type, s.dest);
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(st.error().Message().empty());
  }
  // Uses the intact zip, so the unknown type is the one thing left to refuse.
  auto st = s.utils->UnpackFile(zip, "rar", s.dest);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Invalid compressed file type for file: " + zip + ", file type: rar");
  s.ExpectCanaryUntouched();
}

// ---- what an unpack may write ------------------------------------------------------------------

constexpr uint64_t kBlock = 4096;

// File utilities whose unpacking finds `blocks` blocks free and keeps none in reserve, with no
// bound in proportion to the archive.
std::shared_ptr<Utils> withRoom(uint64_t blocks) {
  FileUtilsOptions o;
  // Captures blocks by value, since the options outlive this call. The answer does not shrink as
  // files are written and ignores the path, so the limit in the expected messages is simply blocks
  // times 4096.
  o.statFs = [blocks](const std::string&) -> Result<DiskStats> { return DiskStats{blocks, kBlock}; };
  o.unpackReserve = 0;
  o.unpackRatio = 0;
  return NewFileUtils(nullptr, o);
}

// What the files below dir take on the disk.
uint64_t diskUseBelow(const std::string& dir) {
  // Counts allocated blocks rather than file lengths, because st_blocks is in units of 512 bytes.
  // Directories below dir are included, dir itself is not, and lstat measures a link instead of
  // its target.
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Stops just before the entry's name: callers append the quoted name for an exact match, or
// compare only the beginning when the entry that hits the limit is not predicted.
std::string exceeded(uint64_t limit, uint64_t reserve = 0) {
  return fmt::format("the archive expands past the {} bytes its destination may take (the free space of its "
                     "file system less {} bytes kept free); stopped at entry ",
                     limit, reserve);
}

// The room is 2048 × 4096 bytes = 8 MiB. The zeros amount to 64 MiB, either in one file or as 16
// files of 4 MiB. The 5000 empty files or directories hold no data at all and still pass the
// limit, because each is charged at least one block and 5000 is more than 2048.
TEST(UnpackTest, BombsStopAtTheFreeSpaceLessTheReserveWhateverTheEntriesDeclare) {
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kRoom = 2048;  // 8 MiB
  struct Case {
    std::string what;
    Format format;
    std::function<std::vector<Entry>()> entries;
  };
  // Builds n entries by calling make with 0 to n - 1, so that each gets a name of its own.
  auto many = [](size_t n, auto make) {
    std::vector<Entry> out;
    for (size_t i = 0; i < n; ++i) out.push_back(make(i));
    return out;
  };
  const std::vector<Case> cases = {
      {"zip of one file of zeros", Format::Zip, [] { return std::vector{Zeros("zeros", 64 * kMiB)}; }},
      {"tar.gz of one file of zeros", Format::TarGz, [] { return std::vector{Zeros("zeros", 64 * kMiB)}; }},
      {"zip of many files of zeros", Format::Zip,
       [&] { return many(16, [](size_t i) { return Zeros("z" + std::to_string(i), 4 * kMiB); }); }},
      {"tar.gz of countless empty files", Format::TarGz,
       [&] { return many(5000, [](size_t i) { return File("e/" + std::to_string(i), ""); }); }},
      {"zip of countless directories", Format::Zip,
       [&] { return many(5000, [](size_t i) { return Dir("d" + std::to_string(i) + "/"); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox s;
    WriteArchive(s.archive, c.format, c.entries());
    // Confirms that the archive itself is small, so reaching the 8 MiB limit really comes from
    // expansion.
    EXPECT_LT(fs::file_size(s.archive), 2 * kMiB);
    s.utils = withRoom(kRoom);
    auto st = s.Unpack(c.format);
    ASSERT_FALSE(st.has_value());
    // Searching with rfind at position 0 and expecting 0 is a test for "starts with"; what follows
    // is the entry's name, which differs between cases.
    EXPECT_EQ(st.error().Message().rfind(exceeded(kRoom * kBlock), 0), 0u) << st.error().Message();
    EXPECT_LE(diskUseBelow(s.dest), kRoom * kBlock);
    // The file being written when the limit came is gone.
    EXPECT_FALSE(fs::exists(s.dest + "/zeros"));
    s.ExpectCanaryUntouched();
  }
}

// Pins down the accounting: 4097 bytes round up to two blocks, so the total is 1 + 2 + 1 = 4. With
// three blocks, lib/ and lib/a use up the room exactly and "b", though empty, is the entry that
// fails.
TEST(UnpackTest, AnArchiveThatTakesExactlyTheRoomUnpacksAndOneBlockLessFails) {
  // A directory, a file of two blocks and an empty one: one block, two, one.
  const std::vector<Entry> entries = {Dir("lib/"), File("lib/a", std::string(kBlock + 1, 'a')), File("b", "")};
  for (Format f : {Format::Zip, Format::TarGz}) {
    SCOPED_TRACE(f == Format::Zip ? "zip" : "tar.gz");
    Sandbox s;
    WriteArchive(s.archive, f, entries);
    s.utils = withRoom(4);
    ASSERT_TRUE(s.Unpack(f).has_value());
    EXPECT_EQ(ReadFile(s.dest + "/lib/a"), std::string(kBlock + 1, 'a'));
    // Removes the destination itself too, so the second run starts from nothing and has to create
    // it. That directory is not charged, or the limit would be hit before "b".
    fs::remove_all(s.dest);
    s.utils = withRoom(3);
    auto st = s.Unpack(f);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), exceeded(3 * kBlock) + "\"b\"");
  }
}

// The single byte of real data would fit easily, so a refusal here can only come from the size the
// header declares.
TEST(UnpackTest, AnEntryDeclaringMoreThanTheRoomIsRefusedBeforeItIsWritten) {
  Sandbox s;
  // A tar whose one file declares 8 GiB less a byte and holds one: gzip-compressed by hand.
  const std::string plain = s.tmp / "plain.tar";
  writePlainTar(plain, "big");
  std::string tar = ReadFile(plain);
  // In a tar header the size is 12 bytes of octal text at offset 124. Eleven sevens are 8^11 - 1,
  // one byte less than 8 GiB. The explicit length of 12 keeps the closing NUL, at which a plain
  // string literal would end.
  tar.replace(124, 12, std::string("77777777777\0", 12));
  // The checksum field, 8 bytes at offset 148, counts as spaces while the 512 header bytes are
  // summed, so it is blanked first and filled in last. Without a matching checksum the header
  // would be rejected before its size mattered.
  std::fill(tar.begin() + 148, tar.begin() + 156, ' ');
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  tar.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  {
    struct archive* a = archive_write_new();
    // The raw format passes the edited bytes through unchanged and just compresses them; writing
    // them as a tar would generate a new header with the true size.
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, s.archive.c_str()), ARCHIVE_OK);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_write_header(a, e);
    archive_write_data(a, tar.data(), tar.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
  }
  // 2^20 blocks of 4096 bytes are 2^32 bytes, half of what the header declares.
  s.utils = withRoom(1 << 20);  // 4 GiB
  auto st = s.Unpack(Format::TarGz);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), exceeded(uint64_t{1} << 32) + "\"big\"");
  EXPECT_FALSE(fs::exists(s.dest + "/big"));
}

// statFs is not replaced here, unlike in withRoom. A reserve larger than the free space must give
// a limit of 0; an unsigned subtraction that wrapped around would give a huge one.
TEST(UnpackTest, TheReserveIsKeptOnTheDestinationsOwnFileSystem) {
  // With the real file system's numbers: a reserve larger than any disk leaves no room at all.
  Sandbox s;
  WriteArchive(s.archive, Format::Zip, {File("a", "a")});
  FileUtilsOptions o;
  o.unpackReserve = UINT64_MAX;
  s.utils = NewFileUtils(nullptr, o);
  auto st = s.Unpack(Format::Zip);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), exceeded(0, UINT64_MAX) + "\"a\"");
  // The same archive unpacks with the default options, which ties the refusal above to the
  // reserve.
  s.utils = NewFileUtils(nullptr);
  EXPECT_TRUE(s.Unpack(Format::Zip).has_value());
}

// The bound in proportion to the archive's own size holds whatever room the disk has: a small
// archive of zeros (a ratio near 1000 to 1) stops at its ratio times its size, one that stays
// within the ratio unpacks, and a tiny one may always reach the floor.
TEST(UnpackTest, AnArchiveMayUnpackToItsRatioTimesItsSizeAtLeastTheFloor) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    std::string what;
    Format format;
    std::vector<Entry> entries;
    uint64_t floor;
    bool refused;
  };
  // At about 1000 to 1, 64 MiB of zeros makes an archive near 64 KiB, and 200 times that is about
  // 13 MiB: above the 1 MiB floor but far below 64 MiB, so it is refused. Raising the floor to 128
  // MiB lets the same data through. The last row expands to 6 MiB, which needs an archive of at
  // least 31,458 bytes to stay within the ratio.
  const std::vector<Case> cases = {
      {"zip of 64 MiB of zeros", Format::Zip, {Zeros("zeros", 64 * kMiB)}, kMiB, true},
      {"tar.gz of 64 MiB of zeros", Format::TarGz, {Zeros("zeros", 64 * kMiB)}, kMiB, true},
      {"zip of 64 MiB of zeros under a floor above it", Format::Zip, {Zeros("zeros", 64 * kMiB)}, 128 * kMiB, false},
      {"zip of text within the ratio", Format::Zip,
       {File("a.txt", fg::testing::PatternBytes(2 * kMiB, 3)), Zeros("pad", 4 * kMiB)}, kMiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox s;
    WriteArchive(s.archive, c.format, c.entries);
    const uint64_t size = fs::file_size(s.archive);
    FileUtilsOptions o;
    // Only the floor is set; the ratio keeps its default, which the message below expects to be
    // 200. Changing that default means changing this test.
    o.unpackFloor = c.floor;
    s.utils = NewFileUtils(nullptr, o);
    auto st = s.Unpack(c.format);
    if (!c.refused) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    // The larger of the two bounds applies, computed from the archive's actual size because
    // compressed sizes can vary between library versions.
    const uint64_t bound = std::max<uint64_t>(200 * size, c.floor);
    EXPECT_EQ(st.error().Message(),
              fmt::format("the archive expands past {} bytes, the most an archive of {} bytes may unpack to (200 times "
                          "its size, at least {} bytes); stopped at entry \"zeros\"",
                          bound, size, c.floor));
    EXPECT_TRUE(st.error().Is(kArchiveRefusedErr));
    EXPECT_LE(diskUseBelow(s.dest), bound);
    EXPECT_FALSE(fs::exists(s.dest + "/zeros"));
  }
}

// "a/a/.../a" of `levels` folders of `width` bytes each.
std::string nested(size_t levels, size_t width) {
  // The slash goes before each folder except the first, so nested(3, 1) gives "a/a/a" with no
  // slash at either end.
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += (i ? "/" : "") + std::string(width, 'a');
  return out;
}

// A name of `length` bytes, of folders of 200 bytes and a last name of at most 255.
std::string ofLength(size_t length) {
  // Each pass adds 201 bytes and runs only while more than 255 remain, so at least 55 are left for
  // the last name. For 500 the loop reaches 201, then 402, and 98 bytes of 'f' complete it.
  std::string out;
  while (length - out.size() > 255) out += std::string(200, 'a') + "/";
  return out + std::string(length - out.size(), 'f');
}

TEST(UnpackTest, AnEntryBeyondThePathBoundsRefusesTheArchiveBeforeAnythingIsWritten) {
  struct Case {
    std::string what;
    // The entry's name, given the length of the destination's path.
    std::function<std::string(size_t)> name;
    std::string error;  // empty: unpacked
  };
  // PATH_MAX counts the terminating NUL, so the longest usable path has PATH_MAX - 1 bytes. The
  // full path is dest, a slash and the name: a name of PATH_MAX - dest - 2 bytes lands exactly on
  // the bound, and one byte more exceeds it. The folder case has short names throughout and fails
  // on total length, while the NAME_MAX case fails on a single name.
  const std::vector<Case> cases = {
      {"20,000 folders deep", [](size_t) { return nested(20000, 1) + "/f"; },
       "its path in the destination is"},
      {"a name of NAME_MAX + 1 bytes", [](size_t) { return "d/" + std::string(NAME_MAX + 1, 'n'); },
       fmt::format("a name in its path is longer than {} bytes", NAME_MAX)},
      {"a path one byte past PATH_MAX - 1", [](size_t dest) { return ofLength(PATH_MAX - dest - 1); },
       fmt::format("bytes long, the system's bound is {}", PATH_MAX - 1)},
      {"a path of exactly PATH_MAX - 1", [](size_t dest) { return ofLength(PATH_MAX - dest - 2); }, ""},
  };
  for (Format f : {Format::Zip, Format::TarGz}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} in a {}", c.what, f == Format::Zip ? "zip" : "tar.gz"));
      Sandbox s;
      const std::string name = c.name(s.dest.size());
      // The offending entry comes last on purpose: the empty destination checked below then shows
      // that the names of the whole archive are examined before the first entry is written.
      WriteArchive(s.archive, f, {File("first.txt", "1"), Dir("lib/"), File(name, "deep")});
      auto st = s.Unpack(f);
      if (c.error.empty()) {
        ASSERT_TRUE(st.has_value()) << st.error().Message();
        EXPECT_EQ(s.dest.size() + 1 + name.size(), static_cast<size_t>(PATH_MAX - 1));
        EXPECT_EQ(ReadFile(s.dest + "/" + name), "deep");
        continue;
      }
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(kArchiveRefusedErr));
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
      // The name is shown cut, and nothing was written.
      EXPECT_LT(st.error().Message().size(), 2048u);
      EXPECT_TRUE(listDir(s.dest).empty());
      s.ExpectCanaryUntouched();
      // The next archive unpacks.
      WriteArchive(s.archive, f, {File("first.txt", "1")});
      ASSERT_TRUE(s.Unpack(f).has_value());
      EXPECT_EQ(ReadFile(s.dest + "/first.txt"), "1");
    }
  }
}

// Calls the permission check directly, with the platform mode flags instead of octal bits. The
// expected text shows that leading folders and a trailing slash are dropped from the name, and the
// sticky bit alone is accepted.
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
}  // namespace fg::deployment::transfer
