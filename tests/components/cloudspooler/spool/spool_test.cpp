// The message spool over real SQLite files in a temporary directory, read back with the sqlite3
// command: overflow and its cut, ids after an emptied table, restarts, a failed overflow insert
// that is rolled back, and a writer killed with SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "components/cloudspooler/spool/spool.h"
#include "support/child_program.h"
#include "support/log_capture.h"
#include "support/sqlite_query.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "telemetry/telemetry.h"

namespace fg::components::cloudspooler::spool {
namespace {

using namespace std::chrono_literals;

class CountingTelemetry final : public TelemetryManager {
 public:
  void ScheduleTelemetryForDroppedMessages(uint64_t count) override { dropped += count; }
  void Start() override {}
  void Stop() override {}
  std::atomic<uint64_t> dropped{0};
};

CloudMessage Msg(const std::string& payload, int64_t size) {
  return {.Topic = "t/" + payload, .Qos = 1, .Payload = payload, .Size = size};
}

// What the sqlite3 command prints for sql on the file.
std::string Sqlite3(const std::string& file, const std::string& sql) {
  testing::ChildProgram p({"sqlite3", file, sql}, {.mergeErr = false});
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  return p.Output();
}

// Pops everything, giving the payloads in order.
std::vector<std::string> Drain(CloudMessageSpool& s) {
  std::vector<std::string> out;
  while (true) {
    auto m = s.Peek();
    EXPECT_TRUE(m) << m.error().Message();
    if (!m || !*m) return out;
    out.push_back((*m)->Payload);
    auto p = s.Pop();
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return out;
  }
}

std::unique_ptr<CloudMessageSpool> Open(const std::string& path, int64_t max, std::shared_ptr<TelemetryManager> t) {
  auto s = NewPersistentSpool(max, path, std::move(t));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// Both kinds with a maximum of 1000: in memory nothing is over it after an Add; persistent lets
// the total reach 1100 before cutting back to 1000 with the new message included.
TEST(Spool, OverflowDropsTheFewestOldestMessagesAsEachKindDoes) {
  testing::TempDir dir;
  struct Step {
    int64_t size;
    bool overflow;
    std::vector<std::string> held;  // after the step
  };
  struct Case {
    std::string kind;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"memory",
       {{400, false, {"0"}},
        {400, false, {"0", "1"}},
        {300, true, {"1", "2"}},  // 1100 > 1000: the oldest goes
        {1000, true, {"3"}},      // everything goes
        {1, true, {"4"}}}},
      {"persistent",
       {{400, false, {"0"}},
        {400, false, {"0", "1"}},
        {300, false, {"0", "1", "2"}},  // 1100 is within 110 %
        {100, true, {"1", "2", "3"}},   // cut to at most 1000 - 100: 0 goes (700 left)
        {1000, true, {"4"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto telemetry = std::make_shared<CountingTelemetry>();
    auto s = c.kind == "memory" ? NewInMemorySpool(1000, telemetry) : Open(dir / "overflow.db", 1000, telemetry);
    ASSERT_TRUE(s);
    uint64_t removedBefore = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& step = c.steps[i];
      auto added = s->Add(Msg(std::to_string(i), step.size));
      ASSERT_TRUE(added) << added.error().Message();
      EXPECT_EQ(*added, step.overflow);
      EXPECT_EQ(s->Len(), static_cast<int64_t>(step.held.size()));
      auto front = s->Peek();
      ASSERT_TRUE(front && *front);
      EXPECT_EQ((*front)->Payload, step.held.front());
      EXPECT_GE(s->Removed(), removedBefore);
      removedBefore = s->Removed();
    }
    EXPECT_EQ(telemetry->dropped.load(), s->Removed());
    auto last = c.steps.back().held;
    EXPECT_EQ(Drain(*s), last);
  }
}

// Rows removed from the front leave the ids contiguous; once the table is empty SQLite starts
// again at 1, and the spool reads it from the table.
TEST(Spool, AnEmptiedTableStartsAgainAtIdOne) {
  testing::TempDir dir;
  const std::string db = dir / "ids.db";
  auto s = Open(db, 300000, nullptr);
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->Add(Msg(std::to_string(i), 10)));
  EXPECT_EQ(Sqlite3(db, "select id from spool"), "1\n2\n3\n");
  EXPECT_EQ(Drain(*s), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(Sqlite3(db, "select count(*) from spool"), "0\n");
  ASSERT_TRUE(s->Add(Msg("again", 10)));
  EXPECT_EQ(Sqlite3(db, "select id from spool"), "1\n");
  EXPECT_EQ(Drain(*s), (std::vector<std::string>{"again"}));
}

// Every statement of the spool that finds rows, and how SQLite must find them: by the id, which
// is the table's rowid, never by reading the whole table. The cut's id is written into its text;
// the run below cuts before id 2.
const std::vector<testing::KeyedStatement> kKeyedStatements = {
    {"select topic, qos, payload, size from spool where id = ?", {"SEARCH spool USING INTEGER PRIMARY KEY (rowid=?)"}},
    {"delete from spool where id = ?", {"SEARCH spool USING INTEGER PRIMARY KEY (rowid=?)"}},
    {"select sum(size) from spool where id > ?", {"SEARCH spool USING INTEGER PRIMARY KEY (rowid>?)"}},
    {"delete from spool where id < 2", {"SEARCH spool USING INTEGER PRIMARY KEY (rowid<?)"}},
    // SQLite's catalogue of the file, a row per table and index.
    {"SELECT name FROM sqlite_master WHERE type='table' AND name=?", {}},
};

TEST(SpoolIndex, EveryStatementThatFindsARowSearchesByTheId) {
  testing::TempDir dir;
  const std::string db = dir / "keyed.db";
  std::vector<std::string> ran;
  {
    // What the spool runs, recorded as it runs it: the table above must hold every statement
    // that finds rows.
    testing::StatementRecorder recorder;
    ASSERT_EQ(recorder.Failure(), "");
    {
      auto s = Open(db, 1000, nullptr);
      ASSERT_TRUE(s);
      for (int64_t size : {400, 400, 300, 100}) ASSERT_TRUE(s->Add(Msg(std::to_string(size), size)));
      EXPECT_EQ(s->Removed(), 1u);
      ASSERT_TRUE(s->Pop());
    }
    auto again = Open(db, 1000, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(Drain(*again), (std::vector<std::string>{"300", "100"}));
    ran = recorder.KeyedStatements();
  }
  EXPECT_THAT(ran, ::testing::UnorderedElementsAreArray(testing::Texts(kKeyedStatements)));
  EXPECT_EQ(testing::PlanFaults(db, "spool", kKeyedStatements), "");
}

// A file left by an earlier run gives its messages first, in order; a lower maximum cuts the
// oldest at start and counts them as dropped. Payload bytes survive as they were.
TEST(Spool, ARestartKeepsOrderAndALowerMaximumCutsTheOldest) {
  testing::TempDir dir;
  const std::string db = dir / "restart.db";
  const std::string binary("bin\0ary\xff", 8);
  {
    auto s = Open(db, 1000000, nullptr);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Add({.Topic = "b", .Qos = 1, .Payload = binary, .Size = 9}));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->Add(Msg(std::to_string(i), 100000)));
  }
  {
    auto s = Open(db, 1000000, nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Len(), 6);
    auto front = s->Peek();
    ASSERT_TRUE(front && *front);
    EXPECT_EQ(**front, (CloudMessage{.Topic = "b", .Qos = 1, .Payload = binary, .Size = 9}));
  }
  auto telemetry = std::make_shared<CountingTelemetry>();
  auto s = Open(db, 300000, telemetry);
  ASSERT_TRUE(s);
  EXPECT_EQ(telemetry->dropped.load(), 3u);
  EXPECT_EQ(Drain(*s), (std::vector<std::string>{"2", "3", "4"}));
}

// An overflow insert that fails (a trigger refuses it) is rolled back as a whole: the cut rows
// are back, the counters match the table again, and the spool goes on as if nothing happened.
TEST(Spool, AFailedOverflowInsertLeavesTableAndCountersAsTheyWere) {
  testing::TempDir dir;
  const std::string db = dir / "rollback.db";
  auto telemetry = std::make_shared<CountingTelemetry>();
  auto s = Open(db, 1000, telemetry);
  ASSERT_TRUE(s);
  Sqlite3(db,
          "CREATE TRIGGER refuse BEFORE INSERT ON spool WHEN NEW.topic = 't/boom' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->Add(Msg(std::to_string(i), 350)));
  const auto removed = s->Removed();

  auto added = s->Add(Msg("boom", 500));
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().Message().find("refused"), std::string::npos) << added.error().Message();
  EXPECT_EQ(s->Len(), 3);
  EXPECT_EQ(s->Removed(), removed);
  EXPECT_EQ(telemetry->dropped.load(), 0u);
  EXPECT_EQ(Sqlite3(db, "select id, size from spool"), "1|350\n2|350\n3|350\n");

  // The counters still match: an overflow cuts exactly what the table says, and pops follow ids.
  auto next = s->Add(Msg("3", 500));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_TRUE(*next);
  EXPECT_EQ(Sqlite3(db, "select id from spool"), "3\n4\n");
  EXPECT_EQ(Drain(*s), (std::vector<std::string>{"2", "3"}));
}

// A child adds messages and reports each acknowledged Add; it is killed with SIGKILL mid-way.
// The file passes SQLite's integrity check, and reopened it holds every acknowledged message in
// order, with no gap.
TEST(Spool, ASpoolKilledWhileWritingKeepsEveryAcknowledgedMessage) {
  testing::TempDir dir;
  const std::string db = dir / "killed.db";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto s = NewPersistentSpool(100000000, db, nullptr);
    if (!s) ::_exit(2);
    for (int i = 0;; ++i) {
      if (!(*s)->Add(Msg(std::to_string(i), 100))) ::_exit(3);
      if (::write(fds[1], "+", 1) != 1) ::_exit(4);
    }
  }
  ::close(fds[1]);
  size_t acked = 0;
  char buf[256];
  while (acked < 2000) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    acked += static_cast<size_t>(n);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  while (true) {  // what it acknowledged before the kill landed
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    acked += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own with " << status;
  ASSERT_GE(acked, 2000u);

  EXPECT_EQ(Sqlite3(db, "PRAGMA integrity_check"), "ok\n");
  auto s = Open(db, 100000000, nullptr);
  ASSERT_TRUE(s);
  const auto held = Drain(*s);
  EXPECT_GE(held.size(), acked);
  for (size_t i = 0; i < held.size(); ++i) ASSERT_EQ(held[i], std::to_string(i));
}

class SetupSpoolEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* v : {"FG_CONFIG_MAX_SIZE_BYTES", "FG_CONFIG_STORAGE_TYPE", "FG_PERSISTENT_DB_FILE"}) ::unsetenv(v);
  }
};

// The maximum from FG_CONFIG_MAX_SIZE_BYTES: unset or not a number gives 2621440 (only a value
// that is not a number with the WARN line), too small a value 262144 with the WARN line.
TEST_F(SetupSpoolEnv, TheMaximumComesFromTheEnvironmentWithItsDefaultAndFloor) {
  testing::TempDir dir;
  ::setenv("FG_PERSISTENT_DB_FILE", (dir / "m.db").c_str(), 1);
  struct Case {
    const char* value;  // null: unset
    int64_t max;
    const char* warning;
  };
  const Case cases[] = {
      {nullptr, 2621440, nullptr},
      {"", 2621440, nullptr},
      {"lots", 2621440, "Environment variable was not set to a valid integer."},
      {"1000", 262144, "should be no less than 256KB"},
      {"5000000", 5000000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    testing::LogCapture log(kDefaultLoggerName);
    if (c.value) {
      ::setenv("FG_CONFIG_MAX_SIZE_BYTES", c.value, 1);
    } else {
      ::unsetenv("FG_CONFIG_MAX_SIZE_BYTES");
    }
    auto s = SetupSpool(nullptr);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->MaxSize(), c.max);
    if (c.warning) {
      EXPECT_TRUE(log.Contains(c.warning));
    } else {
      EXPECT_TRUE(log.appender().Messages(logging::LogLevel::Warn).empty());
    }
  }
}

// "FileSystem" keeps the file's messages; any other storage type deletes the file and its two
// companions and starts empty in memory; no file name at all is an error for both.
TEST_F(SetupSpoolEnv, TheStorageTypeChoosesTheKindAndMemoryDiscardsTheFile) {
  testing::TempDir dir;
  const std::string db = dir / "kind.db";
  ::setenv("FG_PERSISTENT_DB_FILE", db.c_str(), 1);
  ::setenv("FG_CONFIG_STORAGE_TYPE", "FileSystem", 1);
  {
    auto s = SetupSpool(nullptr);
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE((*s)->Add(Msg("kept", 10)));
  }
  {
    auto s = SetupSpool(nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->Len(), 1);
  }
  ::setenv("FG_CONFIG_STORAGE_TYPE", "filesystem", 1);
  auto s = SetupSpool(nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Len(), 0);
  for (const char* suffix : {"", "-shm", "-wal"}) EXPECT_NE(::access((db + suffix).c_str(), F_OK), 0) << suffix;

  for (const char* kind : {"FileSystem", "Memory"}) {
    ::setenv("FG_CONFIG_STORAGE_TYPE", kind, 1);
    ::setenv("FG_PERSISTENT_DB_FILE", "", 1);
    auto none = SetupSpool(nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "Persistent storage DB file location undefined.");
  }
}

class RecordingEmitter final : public telemetry::TelemetryEmitter {
 public:
  Status EmitTelemetry(const telemetry::TelemetryEvent* event) override {
    std::lock_guard l(mu_);
    events_.push_back(*event);
    return Ok();
  }
  std::vector<telemetry::TelemetryEvent> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<telemetry::TelemetryEvent> events_;
};

// Periods without drops emit nothing; a period with drops emits one event with their total,
// and the count starts again from zero.
TEST(TelemetryManager, EachPeriodWithDropsReportsTheirTotalOnce) {
  auto emitter = std::make_shared<RecordingEmitter>();
  auto m = NewTelemetryManager(emitter, 50ms);
  m->Start();
  std::this_thread::sleep_for(120ms);  // periods that must stay silent
  EXPECT_TRUE(emitter->Events().empty());
  m->ScheduleTelemetryForDroppedMessages(3);
  m->ScheduleTelemetryForDroppedMessages(4);
  ASSERT_TRUE(testing::WaitUntil([&] { return !emitter->Events().empty(); }));
  m->ScheduleTelemetryForDroppedMessages(UINT64_MAX);
  m->ScheduleTelemetryForDroppedMessages(UINT64_MAX);  // saturates
  ASSERT_TRUE(testing::WaitUntil([&] { return emitter->Events().size() >= 2; }));
  m->Stop();
  auto events = emitter->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Namespace, "CloudSpooler");
  ASSERT_EQ(events[0].Metrics.size(), 1u);
  EXPECT_EQ(events[0].Metrics[0].MetricName, "DroppedMessageCount");
  EXPECT_EQ(events[0].Metrics[0].MetricUnit, "Count");
  EXPECT_EQ(events[0].Metrics[0].MetricValue, 7.0);
  EXPECT_EQ(events[1].Metrics[0].MetricValue, static_cast<double>(UINT64_MAX));
}

// A started manager holds no thread until the first drop, and reports that drop as always.
TEST(TelemetryManager, HoldsNoThreadUntilTheFirstDrop) {
  auto emitter = std::make_shared<RecordingEmitter>();
  auto m = NewTelemetryManager(emitter, 20ms);
  const size_t before = testing::ThreadCount();
  m->Start();
  EXPECT_EQ(testing::ThreadCount(), before);
  m->ScheduleTelemetryForDroppedMessages(5);
  EXPECT_EQ(testing::ThreadCount(), before + 1);
  ASSERT_TRUE(testing::WaitUntil([&] { return !emitter->Events().empty(); }));
  EXPECT_EQ(emitter->Events()[0].Metrics[0].MetricValue, 5.0);
  m->Stop();
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ThreadCount() == before; }));
}

// The emitter's line is what the daemon's worker picks out of the error pipe.
TEST(TelemetryEmitter, WritesOneErrorLineOfTheEventsJson) {
  testing::LogCapture log("cloud-spooler-telemetry-test");
  auto e = telemetry::NewEmitter(log.logger(), "CloudSpoolerTelemetryEmitter");
  EXPECT_EQ(e->EmitTelemetry(nullptr).error().Message(), "TelemetryEvent is nil");
  telemetry::TelemetryEvent event{.TelemetryEventTimeStamp = "1700000000000",
                                  .Namespace = "CloudSpooler",
                                  .Metrics = {{.MetricName = "DroppedMessageCount", .MetricValue = 2, .MetricUnit = "Count"}}};
  ASSERT_TRUE(e->EmitTelemetry(&event));
  EXPECT_EQ(log.appender().Messages(logging::LogLevel::Error),
            (std::vector<std::string>{
                R"(TelemetryEvent {"TS":"1700000000000","NS":"CloudSpooler","M":[{"N":"DroppedMessageCount","V":2,"U":"Count"}]})"}));
}

}  // namespace
}  // namespace fg::components::cloudspooler::spool
