// Worker records on disk and the clean-up of what an earlier run left behind, with real files
// and real processes.
#include "worker/worker_records.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commons/file.h"
#include "process/spawner.h"
#include "support/log_capture.h"
#include "support/waiting.h"

namespace fg::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads a whole file as text. One that cannot be opened gives an empty string instead of an error,
// and the polling of /proc further down relies on that to mean "not there yet".
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Nearly every value set here differs from a plain default, so a member lost on the way to disk
// and back makes the Config comparison fail. The ZRN is also what the clean-up tests put into a
// process's environment, so both must stay the same text.
WorkerProcessInfo sampleRecord(std::string id, int pid = 321) {
  WorkerProcessInfo info;
  info.FunctionZrn = "zrn:zanth:lumo:us-east-1:123:function:F:1";
  info.WorkerId = std::move(id);
  info.Pid = pid;
  auto& c = info.Config;
  c.FunctionZrn = info.FunctionZrn;
  c.Priority = 5;
  c.Pinned = true;
  c.Timeout = 3;
  c.Executable = "python3.7";
  c.Args = {"python3.7", "-u", "main.py"};
  // The "<" is a character some JSON encoders write as an escape, so the round trip covers that as
  // well.
  c.Variables = {{"PATH", "/usr/bin"}, {"X", "a<b"}};
  c.Resources = {{"ML_MODEL_STORIX_OBJECT", "/src", "/dest/m", "ro", "123", "r1"}};
  c.MemorySize = 65536;
  c.LogGroupName = "F";
  c.NearlogComponentType = "Lumo";
  c.LifeCycle = {5000, 2000};
  c.Execution.IsolationMode = 1;
  c.Execution.RunAs = {1000, 1001, {20, 30}};
  return info;
}

// Gives each test its own tree, named after the process id and the test, so that test runs side by
// side do not meet. The records directory is only named here: making the agent creates it, and the
// first test checks the mode it gets.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("records-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a tree left by a run that was cut short could have this
    // very name.
    fs::remove_all(root);
    fs::create_directories(root);
    dir = root / "worker" / "processes";
  }
  void TearDown() override { fs::remove_all(root); }

  // Each call makes a new agent over the same directory, so a test can write records through one
  // agent and clean up through another, as two runs of a daemon would.
  std::shared_ptr<persistenceAgent> agent() {
    auto a = newLocalPersistenceAgent(dir);
    EXPECT_TRUE(a) << a.error().Message();
    return *a;
  }

  fs::path root, dir;
};

TEST_F(RecordsTest, RecordRoundTripsThroughItsFile) {
  auto a = agent();
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  const auto rec = sampleRecord("7a1e");
  ASSERT_TRUE(a->persist(rec));
  const fs::path file = dir / "7a1e";
  // The file itself may be read by others, but the directory's owner-only mode, checked above,
  // bars other ordinary users from reaching it.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
  const std::string body = slurp(file);
  // A search from position 0 backwards can match only at the very start, so this pins the order of
  // the first keys, not just their presence.
  EXPECT_EQ(body.rfind(R"({"zrn":"zrn:zanth:lumo:us-east-1:123:function:F:1","id":"7a1e","pid":321,"Config":{"FunctionZrn":)", 0),
            0u)
      << body;
  EXPECT_NE(body.find(R"("RunAs":{"Uid":1000,"Gid":1001,"Groups":[20,30]})"), std::string::npos) << body;

  auto all = a->readAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].FunctionZrn, rec.FunctionZrn);
  EXPECT_EQ(all[0].WorkerId, rec.WorkerId);
  EXPECT_EQ(all[0].Pid, rec.Pid);
  EXPECT_EQ(all[0].Config, rec.Config);

  ASSERT_TRUE(a->deleteRecord("7a1e"));
  EXPECT_FALSE(fs::exists(file));
  // Deleting a record that is not there is an error and not a silent success; the message carries
  // the system's own text.
  auto again = a->deleteRecord("7a1e");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "failed to delete the worker process information file, path: " + file.string() +
                                         ",  error: remove " + file.string() + ": No such file or directory");
}

TEST_F(RecordsTest, SecondRecordWithTheSameWorkerIdFailsAndKeepsTheFirst) {
  auto a = agent();
  ASSERT_TRUE(a->persist(sampleRecord("w", 10)));
  // The error names the pid of the attempt, 20, while the file must go on holding 10.
  auto s = a->persist(sampleRecord("w", 20));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "the worker process information file already exists, attempted functionZrn: "
            "zrn:zanth:lumo:us-east-1:123:function:F:1, attempted pid: 20, id: w");
  EXPECT_EQ(a->readAll().at(0).Pid, 10);
}

TEST_F(RecordsTest, ReadAllSkipsDirectoriesAndUnreadableRecordsInNameOrder) {
  fg::testing::LogCapture cap("runtime");
  auto a = agent();
  // Written as "b" then "a", so the order expected below cannot simply be the order of creation.
  ASSERT_TRUE(a->persist(sampleRecord("b")));
  ASSERT_TRUE(a->persist(sampleRecord("a")));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "c") << "{not json";
  // Well-formed JSON whose pid has the wrong type: it is skipped and logged just as the broken
  // text in "c" is.
  std::ofstream(dir / "d") << R"({"zrn":"z","id":"d","pid":"not a number"})";
  fs::create_symlink("/etc/hostname", dir / "e");

  auto all = a->readAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].WorkerId, "a");
  EXPECT_EQ(all[1].WorkerId, "b");
  EXPECT_TRUE(cap.Contains(R"(Failed to unmarshal JSON from the the worker process information file.	{"workerId": "c")"));
  EXPECT_TRUE(cap.Contains(R"(Failed to unmarshal JSON from the the worker process information file.	{"workerId": "d")"));
  // A link is never followed out of the directory.
  EXPECT_TRUE(cap.Contains(R"(Failed to read the worker process information file.	{"workerId": "e")"));

  // A missing directory reads as no records plus a log line; the caller gets no error.
  fs::remove_all(dir);
  EXPECT_TRUE(a->readAll().empty());
  EXPECT_TRUE(cap.Contains("Failed to access the worker process information directory."));
}

TEST(RecordDecoding, WhatIsNoRecordIsRefusedWithItsPlace) {
  // Pairs of a document and the exact message. The place is spelled as a path from the top, with
  // array positions counted from 0, as in Config.Resources[0].Id.
  const std::pair<std::string, std::string> cases[] = {
      {"null", "json: a worker process record cannot be a JSON null"},
      {"[]", "json: a worker process record cannot be a JSON array"},
      {R"({"Config":"x"})", "json: cannot read Config as an object"},
      {R"({"pid":"1"})", "json: field pid of type 32-bit integer cannot hold a JSON string"},
      {R"({"Config":{"LifeCycle":[]}})", "json: field Config.LifeCycle of type object cannot hold a JSON array"},
      {R"({"Config":{"Resources":[{"Id":1}]}})", "json: field Config.Resources[0].Id of type text cannot hold a JSON number"},
      {R"({"Config":{"Execution":{"RunAs":{"Groups":[-1]}}}})",
       "json: field Config.Execution.RunAs.Groups[0] of type unsigned 32-bit integer cannot hold the number -1"},
  };
  for (const auto& [doc, want] : cases) {
    auto r = DecodeWorkerProcessInfo(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().Message(), want) << doc;
  }
  // Null members read as their zero values.
  auto empty = DecodeWorkerProcessInfo(R"({"zrn":null,"Config":null})");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Config, registry::FunctionConfig{});
}

// A process the test starts: plain (unrelated) or carrying a function's ZRN in its environment.
class CleanupTest : public RecordsTest {
 protected:
  std::shared_ptr<process::Reaper> reaper = process::NewReaper({.tick = 2ms});

  // Starts a sleep with exactly the given environment, which must not be empty: an empty one never
  // shows any bytes, and the wait below would run out. The 60 s outlast the tests' 10 s waits, so
  // an end seen within one was brought about from outside.
  process::SpawnedChild sleeper(std::vector<std::string> env) {
    process::SpawnOptions o;
    o.Path = "/bin/sleep";
    o.Args = {"sleep", "60"};
    o.Env = std::move(env);
    auto c = process::Spawn(*reaper, o);
    EXPECT_TRUE(c) << c.error().Message();
    // The start returns once the exec is under way; the cleanup reads the environment the
    // program shows, which is in place only when its exec has finished.
    const std::string environ = "/proc/" + std::to_string(c->Pid) + "/environ";
    EXPECT_TRUE(fg::testing::WaitUntil([&] {
      auto shown = commons::ReadFile(environ);
      return shown && !shown->empty();
    }, 10s)) << "the program never showed its environment";
    return *c;
  }

  // Builds a new cleaner each time, as a new start would. The agent() call creates the records
  // directory again if an earlier clean-up removed it; the container and overlays directories are
  // there only if the test made them.
  Status cleanup(std::chrono::milliseconds leftoverTimeout = sandbox::kLeftoverTimeout) {
    auto cleaner = newTerminateAndDeleteInfoFile(agent(), (root / "container").string(), dir.string(),
                                                 (root / "overlays").string(), leftoverTimeout);
    return cleaner->cleanup();
  }

  const std::string zrn = "zrn:zanth:lumo:us-east-1:123:function:F:1";
};

TEST_F(CleanupTest, OnlyProcessesThatAreStillThatFunctionsAreKilled) {
  fg::testing::LogCapture cap("runtime");
  auto unrelated = sleeper({"PATH=/bin"});
  auto otherFunction = sleeper({"MY_FUNCTION_ZRN=zrn:zanth:lumo:us-east-1:123:function:G:1"});
  auto leftOver = sleeper({"A=1", "MY_FUNCTION_ZRN=" + zrn, "B=2"});

  auto a = agent();
  // All six records claim function F, so a live pid alone must not be enough to kill: the first
  // two stand for pids that have since gone to other processes.
  ASSERT_TRUE(a->persist(sampleRecord("unrelated", unrelated.Pid)));
  ASSERT_TRUE(a->persist(sampleRecord("other", otherFunction.Pid)));
  ASSERT_TRUE(a->persist(sampleRecord("left", leftOver.Pid)));
  // To kill(), pid 0 means the caller's whole process group and -1 every process it may signal, so
  // these two must be refused before any signal is sent.
  ASSERT_TRUE(a->persist(sampleRecord("pid-zero", 0)));
  ASSERT_TRUE(a->persist(sampleRecord("pid-minus", -1)));
  // In decimal this is 67108863, the pid the log line below must show.
  ASSERT_TRUE(a->persist(sampleRecord("gone", 0x3ffffff)));  // beyond any pid this host hands out

  ASSERT_TRUE(cleanup());

  auto s = leftOver.Watch->Channel()->RecvFor(10s);
  ASSERT_TRUE(s) << "the left-over was not ended";
  EXPECT_EQ(s->String(), "signal: killed");
  EXPECT_FALSE(unrelated.Watch->Exited());
  EXPECT_FALSE(otherFunction.Watch->Exited());
  // Signal 0 delivers nothing; it only asks whether the process can still be signalled.
  EXPECT_TRUE(unrelated.Watch->Signal(0));
  EXPECT_TRUE(otherFunction.Watch->Signal(0));
  EXPECT_TRUE(cap.Contains(R"(The process doesn't exist.	{"funcZrn": "zrn:zanth:lumo:us-east-1:123:function:F:1", "pid": 67108863)"));
  EXPECT_TRUE(cap.Contains(R"("pid": 0, "errorString": "invalid pid 0")"));
  EXPECT_TRUE(cap.Contains(R"("pid": -1, "errorString": "invalid pid -1")"));
  EXPECT_FALSE(fs::exists(dir));

  (void)unrelated.Watch->Signal(SIGKILL);
  (void)otherFunction.Watch->Signal(SIGKILL);
  EXPECT_TRUE(unrelated.Watch->Channel()->RecvFor(10s));
  EXPECT_TRUE(otherFunction.Watch->Channel()->RecvFor(10s));
}

TEST_F(CleanupTest, LeftOversOfAKilledDaemonAreEnded) {
  // A stand-in daemon starts a function process and is killed; the function process lives on,
  // adopted by another process, and only its record and its environment tie it to the function.
  process::SpawnOptions o;
  o.Path = "/bin/sh";
  o.Args = {"sh", "-c", "MY_FUNCTION_ZRN='" + zrn + "' sleep 60 & echo $!; exec sleep 60"};
  o.Env = {"PATH=/usr/bin:/bin"};
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The pipe's write end takes the place of standard output, which brings the echoed pid back to
  // the test.
  o.Files = {-1, out[1], -1};
  auto daemon = process::Spawn(*reaper, o);
  ASSERT_TRUE(daemon);
  ::close(out[1]);
  char buf[32] = {};
  // Reading one byte less than the buffer holds keeps a terminating zero for stoi, which stops at
  // the newline.
  ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
  ::close(out[0]);
  const int orphan = std::stoi(buf);
  // The orphan is no child of the test, so it cannot be waited for. A pidfd can be polled instead,
  // and it stays tied to this process even if the number is used again.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, orphan, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_TRUE(daemon->Watch->Signal(SIGKILL));
  ASSERT_TRUE(daemon->Watch->Channel()->RecvFor(10s));
  // The background job carries the variable once it has executed its program.
  for (int i = 0; i < 10000 && slurp("/proc/" + std::to_string(orphan) + "/environ").find("MY_FUNCTION_ZRN") ==
                                   std::string::npos;
       ++i) {
    std::this_thread::sleep_for(1ms);
  }

  ASSERT_TRUE(agent()->persist(sampleRecord("w", orphan)));
  ASSERT_TRUE(cleanup());
  // A pidfd becomes readable when its process ends: poll gives 1 then, and 0 after 10 s without an
  // end.
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the orphan is still running";
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);  // in case it was not
  ::close(pidfd);
}

TEST_F(CleanupTest, DirectoriesAreClearedAndTheOverlaysDirectoryKept) {
  fs::create_directories(root / "container" / "c1" / "deep");
  fs::create_directories(root / "overlays" / "o1" / "upper");
  std::ofstream(root / "overlays" / "file") << "x";
  fs::create_directories(root / "outside");
  // The link itself must go with the other entries, while the directory it points to stays.
  fs::create_symlink(root / "outside", root / "overlays" / "link");
  auto a = agent();
  // Neither entry is a readable record, yet both must disappear with the directory.
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "bad") << "{";

  ASSERT_TRUE(cleanup());
  EXPECT_FALSE(fs::exists(root / "container"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_directory(root / "overlays"));
  EXPECT_TRUE(fs::is_empty(root / "overlays"));
  EXPECT_TRUE(fs::is_directory(root / "outside")) << "a link was followed";

  // Without an overlays directory the clean-up still succeeds.
  fs::remove_all(root / "overlays");
  // The first clean-up also removed the container directory, so this run finds neither of the two.
  EXPECT_TRUE(cleanup());
}

TEST_F(CleanupTest, AContainerWhoseCgroupsRemainKeepsItsStateAndRecordUntilTheyGo) {
  if (::geteuid() != 0 || !fs::exists("/sys/fs/cgroup/memory/cgroup.procs")) {
    GTEST_SKIP() << "needs root and the cgroup v1 memory hierarchy";
  }
  fg::testing::LogCapture cap("runtime");
  const std::string id = "fg-records-" + std::to_string(::getpid());
  const fs::path cgroup = fs::path("/sys/fs/cgroup/memory") / id;
  ASSERT_TRUE(fs::create_directory(cgroup));
  struct Gone {
    fs::path dir;
    // Runs on every way out, a failed assertion included. The inner cgroup goes first because one
    // with children cannot be removed; an rmdir of what has already gone just fails and is
    // ignored.
    ~Gone() {
      ::rmdir((dir / "inner").c_str());
      ::rmdir(dir.c_str());
    }
  } gone{cgroup};
  // A cgroup below it keeps it busy, as a process that will not end would.
  ASSERT_TRUE(fs::create_directory(cgroup / "inner"));
  fs::create_directories(root / "container" / id);
  // The id names the cgroup, the container's directory and the worker's record alike, and this
  // file lists the cgroup's path. That ties the three together, so they are kept or removed as
  // one.
  std::ofstream(root / "container" / id / "cgroups") << cgroup.string() << "\n";
  fs::create_directories(root / "container" / "done");
  // No process has this pid, so whether a record stays depends on the cgroup alone: this one is
  // kept and "other" goes.
  ASSERT_TRUE(agent()->persist(sampleRecord(id, 0x3ffffff)));
  ASSERT_TRUE(agent()->persist(sampleRecord("other", 0x3ffffff)));

  // The inner cgroup will not go by itself, so a short limit keeps the test from sitting out the
  // default one. Remaining cgroups are logged and do not make the clean-up fail.
  ASSERT_TRUE(cleanup(std::chrono::milliseconds(100)));
  EXPECT_TRUE(fs::exists(cgroup));
  EXPECT_TRUE(fs::exists(root / "container" / id / "cgroups"));
  EXPECT_TRUE(fs::exists(dir / id));
  EXPECT_FALSE(fs::exists(root / "container" / "done"));
  EXPECT_FALSE(fs::exists(dir / "other"));
  EXPECT_TRUE(cap.Contains("The cgroups of a container of an earlier run remain; the next start tries again."));

  // The next start finds them free and removes them with the rest.
  ::rmdir((cgroup / "inner").c_str());
  // Only the inner cgroup was removed by hand; the outer one is left for the clean-up to remove.
  ASSERT_TRUE(cleanup());
  EXPECT_FALSE(fs::exists(cgroup));
  EXPECT_FALSE(fs::exists(root / "container"));
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace fg::worker
