/*
 * Runs a file mirror against real files in temporary directories and checks that the destination
 * follows the source through edits, renames, removal and restarts. A sync is built with
 * NewFileSync and makes its first copy inside StartSync; later copies arrive in the background, so
 * the tests poll the destination or wait for a log line before going on. The captured "runtime"
 * log is the second thing observed, and tells a test that an event has been noticed before the
 * next step is taken. Thread counts taken around a sync show that it leaves nothing running.
 */
#include "filesync/file_sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::filesync {
namespace {

using fg::testing::FinishesWithin;
using fg::testing::AppendFile;
using fg::testing::ReadFileIfPresent;
using fg::testing::RenameOver;
using fg::testing::ThreadCount;
using fg::testing::TempDir;
using fg::testing::WaitUntil;
using fg::testing::WriteFile;

using namespace std::chrono_literals;
using logging::LogLevel;

// Caps the wait for the REMOVE message below; the other waits rely on their helpers' own limits.
constexpr auto kDeadline = 5s;

// Waits until the destination holds exactly the source's content.
::testing::AssertionResult mirrors(const std::string& dst, const std::string& want) {
  // A missing destination is an empty optional and so differs from every text, even "". On failure
  // the file is read again for the message, which may therefore show content newer than the last
  // one compared.
  if (WaitUntil([&] { return ReadFileIfPresent(dst) == want; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << dst << " holds \"" << ReadFileIfPresent(dst).value_or("<missing>")
                                       << "\", want \"" << want << "\"";
}

// Gives each test a fresh directory and a capture of the log. The two paths are only names at
// first: a test has to write src itself before StartSync can succeed.
class FileSyncTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    log = &CaptureLogger("runtime");
    src = dir / "src.conf";
    dst = dir / "dst.conf";
  }
  TempDir dir;
  std::string src;
  std::string dst;
  // Points at a capture the fixture does not own; set in SetUp, before the test body runs.
  fg::testing::LogCapture* log = nullptr;
};

// One sync stays alive through all steps of a case, so a later step proves that the earlier one
// did not cost it its watch. After a RenameOver, for example, the path names a new inode, and the
// Edit that follows arrives only if that new file is being followed.
TEST_F(FileSyncTest, FollowsChangesOfTheSource) {
  // What stands at the source path after each step; every step must reach the destination.
  enum class Kind { Edit, Append, Truncate, RenameOver, RemoveThenCreate };
  struct Step {
    Kind kind;
    std::string content;
  };
  struct Case {
    std::string name;
    bool viaLink;  // the source path is a symbolic link to the file that changes
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"edits in place", false,
       {{Kind::Edit, "nameserver 192.0.2.1\n"},
        {Kind::Append, "nameserver 192.0.2.2\n"},
        {Kind::Truncate, ""},
        {Kind::Edit, "search example.test\n"}}},
      {"renamed over, then edited", false,
       {{Kind::RenameOver, "nameserver 192.0.2.3\n"},
        {Kind::RenameOver, "nameserver 192.0.2.4\n"},
        {Kind::Edit, "nameserver 192.0.2.5\n"}}},
      {"removed, created again later, then edited", false,
       {{Kind::RemoveThenCreate, "nameserver 192.0.2.6\n"}, {Kind::Edit, "nameserver 192.0.2.7\n"}}},
      {"link to a file edited and renamed over", true,
       {{Kind::Edit, "nameserver 198.51.100.1\n"},
        {Kind::RenameOver, "nameserver 198.51.100.2\n"},
        {Kind::Edit, "nameserver 198.51.100.3\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d / "resolv.conf";
    // With a link the steps change the file behind it, while the sync is told only the link's
    // path. Without one both names are the same file.
    const std::string target = c.viaLink ? d / "stub-resolv.conf" : path;
    const std::string out = d / "mirror.conf";
    WriteFile(target, "nameserver 203.0.113.1\n");
    if (c.viaLink) {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }

    auto made = NewFileSync(path, out);

    FileSync& fs = *made;
    ASSERT_TRUE(fs.StartSync());
    EXPECT_EQ(ReadFileIfPresent(out), "nameserver 203.0.113.1\n") << "the first copy is made before StartSync returns";
    for (const auto& step : c.steps) {
      std::string want = step.content;
      switch (step.kind) {
        case Kind::Edit: WriteFile(target, step.content); break;
        case Kind::Append:
          want = *ReadFileIfPresent(target) + step.content;
          AppendFile(target, step.content);
          break;
        case Kind::Truncate: ASSERT_EQ(::truncate(target.c_str(), 0), 0); break;
        case Kind::RenameOver: RenameOver(target, step.content); break;
        case Kind::RemoveThenCreate: {
          // The table uses this kind only without a link, so the file unlinked here is also the
          // path the awaited message names.
          ASSERT_EQ(::unlink(target.c_str()), 0);
          // Only once the sync has seen the removal does the file come back.
          const std::string removed = fmt::format("Received file notify event: \"{}\": REMOVE", path);
          ASSERT_TRUE(log->appender().WaitFor(removed, kDeadline));
          WriteFile(target, step.content);
          break;
        }
      }
      // Waiting after each step keeps two changes from merging into one copy, which would leave
      // the first of them unchecked.
      ASSERT_TRUE(mirrors(out, want)) << ::testing::PrintToString(log->Messages());
    }
    ASSERT_TRUE(fs.StopSync());
    // The capture lives as long as the test, not the case; clearing it keeps earlier cases out of
    // the messages printed on a failure.
    log->appender().Clear();
  }
}

TEST_F(FileSyncTest, LogsEachEventAndEachCopy) {
  WriteFile(src, "a\n");
  auto made = NewFileSync(src, dst);
  FileSync& fs = *made;
  ASSERT_TRUE(fs.StartSync());
  WriteFile(src, "b\n");
  ASSERT_TRUE(mirrors(dst, "b\n"));
  // Doubled braces are fmt's escape for single ones, so this yields {"src": "...", "dst": "..."},
  // the text that follows the tab in a message.
  const std::string fields = fmt::format("{{\"src\": \"{}\", \"dst\": \"{}\"}}", src, dst);
  EXPECT_TRUE(log->appender().WaitFor(fmt::format("Received file notify event: \"{}\": WRITE", src)));
  EXPECT_TRUE(log->appender().WaitFor("Sync file completed.\t" + fields));
  auto info = log->appender().Messages(LogLevel::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Starting file sync.\t" + fields), info.end());

  // Replacing the file reports its old inode's link change and removal.
  RenameOver(src, "c\n");
  ASSERT_TRUE(mirrors(dst, "c\n"));
  EXPECT_TRUE(log->appender().WaitFor(fmt::format("Received file notify event: \"{}\": REMOVE", src)));

  ASSERT_TRUE(fs.StopSync());
  info = log->appender().Messages(LogLevel::Info);
  // Looking at the last entry, not just any, also shows that no Info message followed the stop.
  EXPECT_EQ(info.back(), "Stop syncing file.\t" + fields);
}

TEST_F(FileSyncTest, StartFailuresNameSourceAndDestination) {
  struct Case {
    std::string name;
    std::string src;
    std::string dst;
  };
  // The source must exist, so that the second case can fail only because of its destination.
  WriteFile(src, "x");
  const Case cases[] = {
      {"missing source", dir / "missing.conf", dst},
      {"destination directory missing", src, dir / "no-such-dir/dst.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = NewFileSync(c.src, c.dst);
    FileSync& fs = *made;
    auto s = fs.StartSync();
    ASSERT_FALSE(s);
    // Only the prefix is fixed, as the cause after it depends on the case. The "dir=" label
    // carries the whole destination path, file name included.
    EXPECT_TRUE(s.error().Message().starts_with(fmt::format("Failed to sync file: src={}, dir={}, ", c.src, c.dst)))
        << s.error().Message();
    EXPECT_FALSE(fs.Running());
  }
}

TEST_F(FileSyncTest, StartTwiceStopTwiceAndStartAgain) {
  WriteFile(src, "one\n");
  auto made = NewFileSync(src, dst);
  FileSync& fs = *made;
  const std::string fields = fmt::format("{{\"src\": \"{}\", \"dst\": \"{}\"}}", src, dst);

  // Stopping a sync that was never started succeeds and leaves a single Info message.
  ASSERT_TRUE(fs.StopSync());
  EXPECT_EQ(log->appender().Messages(LogLevel::Info),
            std::vector<std::string>{"File never started syncing or already stopped syncing.\t" + fields});

  ASSERT_TRUE(fs.StartSync());
  // A second start reports success too and leaves the sync running.
  ASSERT_TRUE(fs.StartSync());
  EXPECT_TRUE(log->Contains("File sync already started.\t" + fields));
  EXPECT_EQ(log->appender().Messages(LogLevel::Debug).size(), 1u);
  EXPECT_TRUE(fs.Running());

  ASSERT_TRUE(fs.StopSync());
  EXPECT_FALSE(fs.Running());
  // Without this, the message from the stop before the first start would satisfy the check below.
  log->appender().Clear();
  ASSERT_TRUE(fs.StopSync());
  EXPECT_TRUE(log->Contains("File never started syncing or already stopped syncing."));

  // Started again, it copies and follows changes as before.
  WriteFile(src, "two\n");
  ASSERT_TRUE(fs.StartSync());
  // Read without polling, since StartSync returns only after the first copy.
  EXPECT_EQ(ReadFileIfPresent(dst), "two\n");
  WriteFile(src, "three\n");
  EXPECT_TRUE(mirrors(dst, "three\n"));
  ASSERT_TRUE(fs.StopSync());
}

TEST_F(FileSyncTest, StopEndsTheTaskWhereverItWaits) {
  struct Case {
    std::string name;
    bool sourceRemoved;  // the task is retrying the copy of a source that is gone
  };
  const Case cases[] = {{"waiting for events", false}, {"retrying the copy of a removed source", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->appender().Clear();
    WriteFile(src, "x\n");
    fg::testing::StartClockThread();  // the syncs share it
    // Taken once the shared clock thread runs; otherwise that thread would be counted against the
    // sync.
    const size_t before = ThreadCount();
    auto made = NewFileSync(src, dst);
    FileSync& fs = *made;
    ASSERT_TRUE(fs.StartSync());
    EXPECT_EQ(ThreadCount(), before) << "a sync holds no thread of its own";
    if (c.sourceRemoved) {
      ASSERT_EQ(::unlink(src.c_str()), 0);
      // Stopping before the removal is noticed would only repeat the first case.
      ASSERT_TRUE(log->appender().WaitFor(fmt::format("Received file notify event: \"{}\": REMOVE", src)));
    }
    FinishesWithin([&] { EXPECT_TRUE(fs.StopSync()); });
    EXPECT_FALSE(fs.Running());
    EXPECT_TRUE(log->Contains("Stop syncing file."));
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; })) << ThreadCount() << " threads, " << before << " before";

    // Nothing follows the source any more.
    WriteFile(src, "after stop\n");
    // In the second case this also shows that removing the source left the destination in place.
    EXPECT_EQ(ReadFileIfPresent(dst), "x\n");
  }
}

TEST_F(FileSyncTest, DestroyingARunningSyncEndsItsTask) {
  WriteFile(src, "x\n");
  fg::testing::StartClockThread();  // the syncs share it
  const size_t before = ThreadCount();
  // The sync's owner is local to the lambda, so leaving it destroys a running sync without a call
  // to StopSync. The log line checked afterwards is the one StopSync writes.
  FinishesWithin([&] {
    auto made = NewFileSync(src, dst);
    FileSync& fs = *made;
    ASSERT_TRUE(fs.StartSync());
  });
  EXPECT_TRUE(log->Contains("Stop syncing file."));
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; }));
}

// The sync is never started here, so the paths serve only as text.
TEST(FileSyncText, StringAndFields) {
  auto made = NewFileSync("/etc/resolv.conf", "/lower/etc/resolv.conf");
  FileSync& fs = *made;
  EXPECT_EQ(fs.String(), "src=/etc/resolv.conf, dst=/lower/etc/resolv.conf");
  const auto f = fs.LogFields();
  EXPECT_EQ(logging::EncodeMessage("m", f), "m\t{\"src\": \"/etc/resolv.conf\", \"dst\": \"/lower/etc/resolv.conf\"}\n");
}

}  // namespace
}  // namespace fg::filesync
