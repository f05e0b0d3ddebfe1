#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/rotator.h"
#include "logging/test_env.h"
#include "support/in_child.h"

namespace fg::logging {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Backups of base in dir, by name (oldest first).
std::vector<std::string> BackupNames(const fs::path& dir, std::string_view base) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (IsBackupName(e.path().filename().string(), base)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::unique_ptr<RotatingFile> Open(const std::string& path, const std::vector<RotatingFileOption>& options = {}) {
  auto f = NewRotatingFile(path, options);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Message());
  return f ? std::move(*f) : nullptr;
}

// Pre-made backups named "<base>-<19 digits>", older than anything the clock gives today.
std::vector<std::string> MakeBackups(const fs::path& dir, std::string_view base, int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) {
    names.push_back(fmt::format("{}-{}", base, 1000000000000000000LL + i));
    WriteFile(dir / names.back(), "old\n");
  }
  return names;
}

TEST(RotatingFileOpen, RejectsBadPathsNamesAndSettings) {
  TempDir dir;
  fs::create_directory(dir / "taken.log");
  WriteFile(dir / "plain", "x");
  fs::create_symlink("loop.log", dir / "loop.log");  // cannot be opened
  const std::string pattern = "the provided log file name is invalid, should match: ^[\\w-]+\\.log$";
  struct Case {
    std::string path;
    std::vector<RotatingFileOption> options;
    std::string error;
  };
  const Case cases[] = {
      {dir / "taken.log", {}, "path must not be a directory"},
      {dir / "app.txt", {}, pattern},
      {dir / "my app.log", {}, pattern},
      {dir / "app.v1.log", {}, pattern},
      {dir / ".log", {}, pattern},
      {dir / "app.log.1", {}, pattern},
      {dir / "app.LOG", {}, pattern},
      {dir / "app.log", {BufferSize(20), MaxBytes(10)}, "buffer size should not be larger than maxBytesPerFile"},
      {dir / "app.log", {MaxBytes(0)}, "buffer size should not be larger than maxBytesPerFile"},
      {dir / "plain/app.log", {}, "failed to create file directory: mkdir " + (dir / "plain") + ": Not a directory"},
      {dir / "loop.log", {},
       "failed to create/open file in the directory, error: failed to create new file: open " + (dir / "loop.log") +
           ": Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    auto f = NewRotatingFile(c.path, c.options);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().Message(), c.error) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir / "app.log"));
}

TEST(RotatingFileOpen, AcceptsWordCharactersAndHyphens) {
  TempDir dir;
  for (std::string name : {"runtime.log", "A_b-9.log", "-.log", "_.log"}) {
    auto f = Open(dir / name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->Path(), dir / name);
  }
}

TEST(RotatingFileOpen, CreatesMissingDirectoriesAndAPrivateFile) {
  TempDir dir;
  const mode_t oldMask = ::umask(022);
  auto f = Open(dir / "a/b/runtime.log");
  ::umask(oldMask);
  ASSERT_TRUE(f);
  struct stat st {};
  for (const char* d : {"a", "a/b"}) {
    ASSERT_EQ(::stat((dir / d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02700u) << d;
  }
  ASSERT_EQ(::stat((dir / "a/b/runtime.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(RotatingFileOpen, MakesARelativePathAbsolute) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto f = NewRotatingFile("sub/../rel.log");
  fs::current_path(old);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->Path(), dir / "rel.log");
}

TEST(RotatingFile, RotatesBeforeAWriteWouldPassTheLimit) {
  TempDir dir;
  auto f = Open(dir / "app.log", {MaxBytes(100)});
  const std::string rec(40, 'a');
  ASSERT_EQ(f->Write(rec).value(), 40u);
  ASSERT_EQ(f->Write(rec).value(), 40u);
  EXPECT_THAT(BackupNames(dir.path(), "app.log"), IsEmpty());
  ASSERT_EQ(f->Write(rec).value(), 40u);  // 120 > 100: rotate first

  const auto backups = BackupNames(dir.path(), "app.log");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].size(), std::string("app.log-").size() + 19);
  EXPECT_EQ(fs::file_size(dir / backups[0]), 80u);
  EXPECT_EQ(fs::file_size(dir / "app.log"), 40u);
  EXPECT_THAT(f->Backups(), ElementsAre(dir / backups[0]));

  // Filling up to exactly the limit is allowed; one byte more rotates.
  ASSERT_TRUE(f->Write(std::string(60, 'b')));
  EXPECT_EQ(fs::file_size(dir / "app.log"), 100u);
  ASSERT_TRUE(f->Write("c"));
  EXPECT_EQ(BackupNames(dir.path(), "app.log").size(), 2u);
  EXPECT_EQ(fs::file_size(dir / "app.log"), 1u);
}

TEST(RotatingFile, DefaultLimitIsTenMebibytes) {
  TempDir dir;
  const std::string path = dir / "big.log";
  WriteFile(path, "");
  fs::resize_file(path, 10485760 - 11);  // sparse
  fg::testing::AppendFile(path, "\n");  // ends as a record does
  auto f = Open(path);
  ASSERT_TRUE(f->Write(std::string(10, 'x')));
  EXPECT_THAT(BackupNames(dir.path(), "big.log"), IsEmpty());
  EXPECT_EQ(fs::file_size(path), 10485760u);
  ASSERT_TRUE(f->Write("y"));
  EXPECT_EQ(BackupNames(dir.path(), "big.log").size(), 1u);
  EXPECT_EQ(fs::file_size(path), 1u);
}

TEST(RotatingFile, RecordOfTheLimitOrLongerIsCutToTheLimit) {
  TempDir dir;
  auto f = Open(dir / "cut.log", {MaxBytes(64)});
  std::string rec(100, 'r');
  rec[63] = 'E';
  ASSERT_EQ(f->Write(rec).value(), 64u);  // into the empty file: no rotation
  EXPECT_THAT(BackupNames(dir.path(), "cut.log"), IsEmpty());
  EXPECT_EQ(ReadFile(dir / "cut.log"), rec.substr(0, 64));

  ASSERT_EQ(f->Write(rec).value(), 64u);
  EXPECT_EQ(BackupNames(dir.path(), "cut.log").size(), 1u);
  EXPECT_EQ(fs::file_size(dir / "cut.log"), 64u);

  // The raw rotating write does not cut.
  ASSERT_EQ(f->RotatingWrite(rec).value(), 100u);
  EXPECT_EQ(fs::file_size(dir / "cut.log"), 100u);
}

TEST(RotatingFile, OversizedFileAtOpeningRotatesOnTheFirstWrite) {
  TempDir dir;
  WriteFile(dir / "old.log", std::string(200, 'o'));
  auto f = Open(dir / "old.log", {MaxBytes(100)});
  EXPECT_THAT(BackupNames(dir.path(), "old.log"), IsEmpty());
  ASSERT_TRUE(f->Write("0123456789"));
  const auto backups = BackupNames(dir.path(), "old.log");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(fs::file_size(dir / backups[0]), 200u);
  EXPECT_EQ(ReadFile(dir / "old.log"), "0123456789");
}

// A new limit holds from the next write: a file already past it rotates then, and records are
// cut to it.
TEST(RotatingFile, AChangedLimitHoldsFromTheNextWrite) {
  TempDir dir;
  auto f = Open(dir / "change.log", {MaxBytes(1000)});
  ASSERT_TRUE(f->Write(std::string(300, 'a')));
  f->SetMaxBytesPerFile(100);
  EXPECT_EQ(f->MaxBytesPerFile(), 100);
  ASSERT_EQ(f->Write(std::string(150, 'b')).value(), 100u);
  EXPECT_EQ(BackupNames(dir.path(), "change.log").size(), 1u);
  EXPECT_EQ(ReadFile(dir / "change.log"), std::string(100, 'b'));

  f->SetMaxBytesPerFile(1000);
  ASSERT_TRUE(f->Write(std::string(500, 'c')));
  EXPECT_EQ(BackupNames(dir.path(), "change.log").size(), 1u);
  EXPECT_EQ(fs::file_size(dir / "change.log"), 600u);
}

TEST(RotatingFile, NoBackupsOrNoLimitMeansNoRotation) {
  TempDir dir;
  {
    auto f = Open(dir / "nobackups.log", {MaxBytes(50), MaxBackupCount(0)});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(f->Write(std::string(30, 'x')));
    EXPECT_EQ(fs::file_size(dir / "nobackups.log"), 150u);
  }
  {
    auto f = Open(dir / "nolimit.log", {BufferSize(0), MaxBytes(0)});
    ASSERT_EQ(f->Write(std::string(1000, 'x')).value(), 1000u);
    EXPECT_EQ(fs::file_size(dir / "nolimit.log"), 1000u);
  }
  EXPECT_THAT(BackupNames(dir.path(), "nobackups.log"), IsEmpty());
  EXPECT_THAT(BackupNames(dir.path(), "nolimit.log"), IsEmpty());
}

TEST(RotatingFile, RotationBeyondTheBackupCountDeletesTheOldest) {
  TempDir dir;
  const auto old = MakeBackups(dir.path(), "app.log", 49);
  auto f = Open(dir / "app.log", {MaxBytes(32)});
  ASSERT_EQ(f->Backups().size(), 49u);
  ASSERT_TRUE(f->Write(std::string(20, 'a')));
  ASSERT_TRUE(f->Write(std::string(20, 'b')));  // the fiftieth backup
  ASSERT_TRUE(f->Close());                       // waits for the deletion

  const auto now = BackupNames(dir.path(), "app.log");
  EXPECT_EQ(now.size(), 49u);
  EXPECT_FALSE(fs::exists(dir / old.front()));
  EXPECT_TRUE(fs::exists(dir / old[1]));
  EXPECT_EQ(ReadFile(dir / now.back()), std::string(20, 'a'));
  EXPECT_EQ(ReadFile(dir / "app.log"), std::string(20, 'b'));
}

TEST(RotatingFile, BackupsBeyondTheCountAtOpeningAreNeverDeleted) {
  TempDir dir;
  const auto old = MakeBackups(dir.path(), "app.log", 60);
  // Not backups of app.log: other bases, suffixes that are not all digits, a directory.
  for (const char* other : {"app.log-", "app.log-12a", "app.log.1", "xapp.log-1", "other.log-5"})
    WriteFile(dir / other, "keep");
  fs::create_directory(dir / "app.log-0");  // sorts first: must not be taken for the oldest

  auto f = Open(dir / "app.log", {MaxBytes(32)});
  std::vector<std::string> queued = f->Backups();
  ASSERT_EQ(queued.size(), 49u);
  EXPECT_EQ(queued.front(), dir / old.front());
  EXPECT_EQ(queued.back(), dir / old[48]);

  for (int i = 0; i < 51; ++i) ASSERT_TRUE(f->Write(std::string(20, 'a' + i % 26)));  // 50 rotations
  ASSERT_TRUE(f->Close());

  for (int i = 0; i < 49; ++i) EXPECT_FALSE(fs::exists(dir / old[i])) << old[i];
  for (int i = 49; i < 60; ++i) EXPECT_TRUE(fs::exists(dir / old[i])) << old[i];
  for (const char* other : {"app.log-", "app.log-12a", "app.log.1", "xapp.log-1", "other.log-5", "app.log-0"})
    EXPECT_TRUE(fs::exists(dir / other)) << other;
  // 11 untouched old ones and the 49 newest of the 50 made here.
  EXPECT_EQ(BackupNames(dir.path(), "app.log").size(), 11u + 49u + 1u /* the directory */);
}

// Opened to keep what an earlier run wrote under larger files: the backups found larger than the
// bound and the backup the oversized current file becomes are never removed, however often the
// file rotates; backups within the bound, found or made, count and go as usual.
TEST(RotatingFile, FilesAnEarlierRunWroteLargerAreKeptWhenAsked) {
  TempDir dir;
  WriteFile(dir / "run.log-1000000000000000001", std::string(500, 'e') + "\n");  // earlier, larger
  WriteFile(dir / "run.log-1000000000000000002", "small\n");                     // fits the bound
  WriteFile(dir / "run.log", std::string(300, 'c') + "\nthe last line before\n");
  {
    auto f = Open(dir / "run.log", {MaxBytes(100), MaxBackupCount(2), KeepEarlierFilesOver(100)});
    ASSERT_TRUE(f);
    EXPECT_THAT(f->Backups(), ElementsAre(dir / "run.log-1000000000000000002"));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(f->Write(fmt::format("{:059}\n", i)));  // 20 rotations
    ASSERT_TRUE(f->Close());
  }
  EXPECT_TRUE(fs::exists(dir / "run.log-1000000000000000001"));
  EXPECT_FALSE(fs::exists(dir / "run.log-1000000000000000002"));
  std::vector<std::string> kept;
  for (const auto& b : BackupNames(dir.path(), "run.log")) kept.push_back(ReadFile(dir / b));
  // The earlier run's two and the two newest of this run's.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0], std::string(500, 'e') + "\n");
  EXPECT_EQ(kept[1], std::string(300, 'c') + "\nthe last line before\n");
  EXPECT_EQ(kept[2], fmt::format("{:059}\n", 17));
  EXPECT_EQ(kept[3], fmt::format("{:059}\n", 18));
  EXPECT_EQ(ReadFile(dir / "run.log"), fmt::format("{:059}\n", 19));

  // Without asking, the same files go as any backups do.
  TempDir plain;
  WriteFile(plain / "run.log-1000000000000000001", std::string(500, 'e') + "\n");
  WriteFile(plain / "run.log", std::string(300, 'c') + "\n");
  {
    auto f = Open(plain / "run.log", {MaxBytes(100), MaxBackupCount(2)});
    ASSERT_TRUE(f);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(f->Write(fmt::format("{:059}\n", i)));
    ASSERT_TRUE(f->Close());
  }
  EXPECT_EQ(BackupNames(plain.path(), "run.log").size(), 2u);
  EXPECT_FALSE(fs::exists(plain / "run.log-1000000000000000001"));
}

TEST(RotatingFile, FailedDeletionIsLoggedIntoTheCurrentFile) {
  TempDir dir;
  auto f = Open(dir / "app.log", {MaxBytes(1000), MaxBackupCount(1)});
  const std::string rec(600, 'x');
  ASSERT_TRUE(f->Write(rec));
  ASSERT_TRUE(f->Write(rec));
  const std::vector<std::string> first = f->Backups();
  ASSERT_EQ(first.size(), 1u);
  fs::remove(first[0]);  // gone before the pruning gets to it
  ASSERT_TRUE(f->Write(rec));
  ASSERT_TRUE(f->Close());

  const std::string current = ReadFile(dir / "app.log");
  ASSERT_TRUE(current.starts_with(rec));
  const std::string line = current.substr(rec.size());
  EXPECT_THAT(line, HasSubstr(fmt::format(
                        "][ERROR]-failed to remove the log\t{{\"filename\": \"{0}\", \"errorString\": "
                        "\"remove {0}: No such file or directory\"}}\n",
                        first[0])));
  EXPECT_TRUE(line.starts_with("["));
  EXPECT_EQ(BackupNames(dir.path(), "app.log").size(), 1u);
}

TEST(RotatingFile, FailedRenameFailsTheWriteAndIsRetried) {
  TempDir dir;
  const std::string path = dir / "gone.log";
  auto f = Open(path, {MaxBytes(50)});
  ASSERT_TRUE(f->Write(std::string(40, 'a')));
  fs::remove(path);
  auto w = f->Write(std::string(20, 'b'));
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(), HasSubstr("failed to fetch file handle. rename " + path + " " + path + "-"));
  EXPECT_THAT(w.error().Message(), HasSubstr(": No such file or directory"));
  EXPECT_THAT(f->Backups(), IsEmpty());

  WriteFile(path, "");  // the path can be renamed again: the next write rotates
  ASSERT_TRUE(f->Write(std::string(20, 'c')));
  EXPECT_EQ(f->Backups().size(), 1u);
  EXPECT_EQ(ReadFile(path), std::string(20, 'c'));
}

TEST(RotatingFile, WritesAndSecondCloseFailAfterClose) {
  TempDir dir;
  const std::string path = dir / "closed.log";
  auto f = Open(path);
  ASSERT_TRUE(f->Write("kept\n"));
  ASSERT_TRUE(f->Close());
  auto w = f->Write("lost\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "write " + path + ": file is closed");
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(ReadFile(path), "kept\n");
}

// The disk under the log fills up in the middle of a record: the failure is said once, at
// ERROR, on standard error (the log cannot take it); once there is room again the next record
// starts on a fresh line, after a line that says records were lost, and nothing is glued to
// the cut record.
TEST(RotatingFileWrite, AFullDiskIsSaidOnceAndTheNextRecordStartsOnAFreshLine) {
  TempDir dir;
  const std::string disk = dir / "disk";
  fs::create_directories(disk);
  const std::string r = fg::testing::InChildWithSmallDisk(disk, 64, [&]() -> std::string {
    const std::string errPath = dir / "stderr";
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errFd < 0 || ::dup2(errFd, STDERR_FILENO) < 0) return "stderr capture failed";

    auto f = NewRotatingFile(disk + "/full.log", {MaxBytes(1 << 20)});
    if (!f) return f.error().Message();
    const std::string first = "[t][INFO]-first\n";
    if (!(*f)->Write(first)) return "the first record failed";
    // Fill the disk; the log's own page keeps some room, so the next write is cut short.
    const std::string filler = fg::testing::FillDisk(disk);
    if (filler.empty()) return "no filler";
    const std::string big = "[t][INFO]-" + std::string(6000, 'c') + "\n";
    std::string out;
    if ((*f)->Write(big)) out += "a write on a full disk succeeded; ";
    if ((*f)->Write("[t][INFO]-lost too\n")) out += "a second write on a full disk succeeded; ";
    fs::remove(filler);
    if (!(*f)->Write("[t][INFO]-after\n")) out += "the write after the disk had room failed; ";
    (void)(*f)->Close();

    std::ifstream in(disk + "/full.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::ifstream errIn(errPath);
    std::vector<std::string> said;
    for (std::string line; std::getline(errIn, line);) said.push_back(line);
    if (lines.size() != 4) {
      out += "want 4 lines in the log, got " + std::to_string(lines.size()) + ":";
      for (const auto& l : lines) out += " [" + l.substr(0, 30) + "..." + (l.size() > 30 ? l.substr(l.size() - 30) : "") + "]";
      out += "; ";
    }
    if (lines.size() >= 4) {
      if (lines[0] != "[t][INFO]-first") out += "first line: " + lines[0] + "; ";
      if (!lines[1].starts_with("[t][INFO]-ccc")) out += "the cut record is not on its own line; ";
      if (lines[2].find("[ERROR]-writing the log file failed for a while: records were lost") == std::string::npos ||
          lines[2].find("\"failedWrites\": 2") == std::string::npos)
        out += "no line says records were lost: " + lines[2] + "; ";
      if (lines[3] != "[t][INFO]-after") out += "the next record is glued or missing: " + lines[3] + "; ";
    }
    if (said.size() != 1 || said[0].find("[ERROR]-unable to write the log file") == std::string::npos ||
        said[0].find("full.log") == std::string::npos)
      out += "standard error did not say it once: " + std::to_string(said.size()) + " lines; ";
    return out;
  });
  EXPECT_EQ(r, "");
}


// A run that ended while the disk was full may leave its last record cut short. The next run
// opens the file and starts its first record on a fresh line, whether it writes records one by
// one or in batches, and adds nothing to a file that ends as a line does. That line feed counts
// against the size limit: a first write that would take the file past it rotates instead,
// leaving the old file as it was and starting the new one without an empty line.
TEST(RotatingFileOpen, AFileEndingInACutRecordGetsALineEndBeforeTheFirstRecord) {
  const std::string cut = "[2026-12-17T07:39:1";
  const std::string rec = "[2026-12-17T07:42:22.453Z][INFO]-next\n";
  const struct {
    std::string name;
    std::string before;
    int64_t maxBytes;
    std::string after;   // the file once rec is written
    std::string backup;  // the one backup made by the write, if any
  } cases[] = {
      {"cut", "[t][INFO]-whole\n" + cut, 1 << 20, "[t][INFO]-whole\n" + cut + "\n" + rec + rec, ""},
      {"whole", "[t][INFO]-whole\n", 1 << 20, "[t][INFO]-whole\n" + rec + rec, ""},
      {"empty", "", 1 << 20, rec + rec, ""},
      // The cut file and one record make the limit exactly: with the line feed they would not fit.
      {"cut, at the limit", std::string(60, 'o') + cut, static_cast<int64_t>(60 + cut.size() + rec.size()), rec + rec,
       std::string(60, 'o') + cut},
  };
  for (const auto& c : cases) {
    for (const bool batched : {false, true}) {
      SCOPED_TRACE(c.name + (batched ? " batched" : " one by one"));
      TempDir dir;
      const std::string path = dir / "runtime.log";
      WriteFile(path, c.before);
      auto f = Open(path, {MaxBytes(c.maxBytes)});
      ASSERT_TRUE(f);
      if (batched) {
        const std::string both = rec + rec;
        const uint32_t ends[] = {static_cast<uint32_t>(rec.size()), static_cast<uint32_t>(both.size())};
        EXPECT_EQ(f->WriteRecords(both, ends), 0u);
      } else {
        ASSERT_TRUE(f->Write(rec));
        ASSERT_TRUE(f->Write(rec));
      }
      ASSERT_TRUE(f->Close());
      EXPECT_EQ(ReadFile(path), c.after);
      const auto backups = BackupNames(dir.path(), "runtime.log");
      if (c.backup.empty()) {
        EXPECT_THAT(backups, IsEmpty());
      } else {
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(ReadFile(dir / backups[0]), c.backup);
      }
    }
  }
}

}  // namespace
}  // namespace fg::logging
