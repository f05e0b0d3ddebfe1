// The local shadow service as a device or function meets it: the real Sysparts started by the
// real daemon as FGShadowService, requests published on a thing's shadow topics by a function,
// the replies routed back to a recording function, the rows read with the sqlite3 program, and
// the store's failures (a full disk, a held lock, a killed component) seen from outside.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "support/child_program.h"

namespace fg::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kShadowZrn = "zrn:zanth:lumo:::function:FGShadowService";

std::string shadowTopic(const std::string& rest) { return "$zanth/things/lamp/shadow/" + rest; }

// Runs the sqlite3 program on the file and returns what it printed.
std::string sqlite3(const std::string& db, const std::string& sql) {
  fg::testing::ChildProgram cli({"sqlite3", db, sql});
  cli.Wait(30s);
  return cli.Output();
}

class ShadowE2E : public ::testing::Test {
 protected:
  void SetUp() override { inst.InstallSysparts(kSysparts); }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- daemon stderr:\n" << daemon.Stderr();
      for (const char* name : {"FGShadowService.log", "runtime.log"}) {
        const std::string log = ReadFile(inst.write + "/var/log/system/" + name);
        std::cout << "--- " << name << ":\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
      }
    }
    if (!tmpfs.empty()) ::umount2(tmpfs.c_str(), MNT_DETACH);
  }

  // The group: "caller" (idle, its token borrowed to publish), "lamp" recording every reply on
  // the lamp's shadow topics; the caller's requests go to the shadow service.
  void Start() {
    std::vector<SubscriptionDef> subs = {{FunctionZrn("caller"), shadowTopic("update"), "FGShadowService"},
                                         {FunctionZrn("caller"), shadowTopic("get"), "FGShadowService"}};
    for (const char* reply : {"update/accepted", "update/documents", "update/delta", "update/rejected",
                              "get/accepted", "get/rejected"}) {
      subs.push_back({"FGShadowService", shadowTopic(reply), FunctionZrn("lamp")});
    }
    inst.Group({{.name = "caller", .program = kProbe, .args = {"idle", inst.results}},
                {.name = "lamp", .program = kProbe, .args = {"record", inst.results}}},
               subs);
    ASSERT_TRUE(daemon.Launch(kDaemonBinary, inst, SystemFunctionsOffBut("shadow")));
    ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
    auto caller = inst.WaitForProbe("caller");
    ASSERT_TRUE(caller);
    ASSERT_TRUE(inst.WaitForProbe("lamp"));
    client.emplace(inst.port, caller->authorization, FunctionZrn("caller"));
  }

  // The replies the lamp has recorded so far, once there are at least n of them.
  std::vector<std::string> replies(size_t n) {
    std::vector<std::string> lines;
    WaitFor([&] {
      lines.clear();
      std::istringstream in(inst.Messages("lamp"));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines.size() >= n;
    });
    return lines;
  }

  // A request-response update sent straight to the service: its work result.
  HttpReply directUpdate(const std::string& payload) {
    const std::string context = commons::Base64Encode(R"({"custom":{"subject":")" + shadowTopic("update") + R"("}})");
    auto posted = client->Invoke(kShadowZrn, "RequestResponse", payload, context);
    if (posted.status != 200) return posted;
    return client->GetResult(kShadowZrn, posted.Header("x-zth-invocationid").value_or(""), 30s);
  }

  pid_t componentPid() const { return inst.FunctionProcess(kShadowZrn); }

  std::string db() const { return inst.write + "/var/state/shadow/shadow.db"; }

  Installation inst;
  Daemon daemon;
  std::optional<FunctionClient> client;
  std::string tmpfs;
};

TEST_F(ShadowE2E, AnUpdateIsAcceptedDocumentedAndDeltaedInOrderAndStoredInTheDatabase) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(client->Publish(shadowTopic("update"), R"({"state":{"desired":{"on":true}},"clientToken":"t1"})").status,
            202);
  auto got = replies(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], StartsWith(R"({"clientToken":"t1","metadata":{"desired":{"on":{"timestamp":)"));
  EXPECT_THAT(got[0], HasSubstr(R"("state":{"desired":{"on":true}},"version":1})"));
  EXPECT_THAT(got[1], HasSubstr(R"("previous":null)"));
  EXPECT_THAT(got[1], HasSubstr(R"("current":{"metadata":)"));
  EXPECT_THAT(got[2], HasSubstr(R"("state":{"on":true},"version":1})"));

  // A get, and the rejects: a version conflict and a request that is not JSON.
  ASSERT_EQ(client->Publish(shadowTopic("get"), "").status, 202);
  ASSERT_EQ(client->Publish(shadowTopic("update"), R"({"state":{"reported":{"on":true}},"version":9})").status, 202);
  ASSERT_EQ(client->Publish(shadowTopic("update"), "nonsense").status, 202);
  got = replies(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_THAT(got[3], HasSubstr(R"("state":{"delta":{"on":true},"desired":{"on":true}},"version":1})"));
  EXPECT_THAT(got[4], StartsWith(R"({"code":409,"message":"Version conflict")"));
  EXPECT_THAT(got[5], StartsWith(R"({"code":400,"message":"Invalid JSON")"));

  // The row, as the sqlite3 program reads it.
  const std::string rows = sqlite3(db(), "select zrn, name, state from doc;");
  EXPECT_THAT(rows, StartsWith("lamp|lamp|{"));
  EXPECT_THAT(rows, HasSubstr(R"("isDeleted":false)"));
  EXPECT_THAT(rows, HasSubstr(R"("version":1)"));
  EXPECT_EQ(sqlite3(db(), "pragma journal_mode;"), "wal\n");
}

TEST_F(ShadowE2E, AFullDiskIsA503AndAHeldLockA500AndTheOldRowStays) {
  // The shadow state directory on a small file system of its own, which the test fills.
  tmpfs = inst.write + "/var/state/shadow";
  std::filesystem::create_directories(tmpfs);
  ASSERT_EQ(::mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << strerror(errno);
  ASSERT_NO_FATAL_FAILURE(Start());
  auto first = directUpdate(R"({"state":{"reported":{"level":1}}})");
  ASSERT_EQ(first.status, 200) << first.error;
  EXPECT_THAT(first.body, HasSubstr(R"("version":1)"));

  // Fill what is left, then ask for a larger state.
  fg::testing::ChildProgram fill({"dd", "if=/dev/zero", "of=" + tmpfs + "/filler", "bs=4k"});
  fill.Wait(30s);
  const std::string big = std::string(R"({"state":{"reported":{"text":")") + std::string(6000, 'x') + R"("}}})";
  auto full = directUpdate(big);
  EXPECT_THAT(full.body, StartsWith(R"({"code":503,"message":"Disk full")"));
  std::filesystem::remove(tmpfs + "/filler");

  // A writer of another process holds the lock until the test lets it go (at most 60 s). It
  // touches "held" only once its "begin immediate" has returned (-bail stops it on a failure),
  // so the test waits on the holder's own word, however slowly a loaded machine starts it.
  const std::string release = inst.tmp + "/release";
  const std::string held = inst.tmp + "/held";
  fg::testing::ChildProgram holder(
      {"sh", "-c",
       "(echo 'begin immediate;'; echo \".shell touch '" + held + "'\"; i=0; while [ ! -e '" + release +
           "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; echo 'rollback;') | sqlite3 -bail '" + db() + "'"});
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(held); }, 60s)) << holder.Output();
  // The store waits out its busy time-out, then rejects. The replies so far: accepted and
  // documents of the first update, the full disk's reject.
  const size_t before = replies(3).size();
  ASSERT_EQ(client->Publish(shadowTopic("update"), R"({"state":{"reported":{"level":2}}})").status, 202);
  std::vector<std::string> got;
  WaitFor([&] { return (got = replies(before + 1)).size() > before; }, 20s);
  ASSERT_GE(got.size(), before + 1) << inst.Messages("lamp");
  EXPECT_THAT(got[before], StartsWith(R"({"code":500,"message":"Internal Server Error")"));
  WriteFile(release, "");
  holder.Wait(30s);

  const std::string rows = sqlite3(db(), "select state from doc where name = 'lamp';");
  EXPECT_THAT(rows, HasSubstr(R"("reported":{"level":1})"));
  EXPECT_THAT(rows, HasSubstr(R"("version":1)"));
}

TEST_F(ShadowE2E, AComponentKilledAmidUpdatesLeavesASoundDatabaseWithTheLastAcknowledgedVersion) {
  ASSERT_NO_FATAL_FAILURE(Start());
  int acknowledged = 0;
  std::atomic<bool> killed{false};
  std::optional<std::jthread> killer;
  for (int i = 1; i <= 1000; ++i) {
    if (i == 300) {
      // From another thread, so the kill lands while an update is in flight.
      const pid_t pid = componentPid();
      ASSERT_GT(pid, 0);
      killer.emplace([&killed, pid] {
        ::kill(pid, SIGKILL);
        killed = true;
      });
    }
    auto r = directUpdate(R"({"state":{"reported":{"n":)" + std::to_string(i) + "}}}");
    const auto at = r.body.find(R"("version":)");
    if (r.status != 200 || at == std::string::npos || !r.Header("x-zth-function-error").value_or("").empty()) {
      if (killed) break;
      FAIL() << "update " << i << " failed: " << r.status << " " << r.error << r.body;
    }
    acknowledged = std::stoi(r.body.substr(at + 10));
    if (killed && i > 310) break;
  }
  ASSERT_TRUE(WaitFor([&] { return killed.load(); }, 30s));
  ASSERT_GT(acknowledged, 0);
  EXPECT_EQ(sqlite3(db(), "pragma integrity_check;"), "ok\n");
  const std::string state = sqlite3(db(), "select state from doc where name = 'lamp';");
  const auto at = state.find(R"("version":)");
  ASSERT_NE(at, std::string::npos) << state;
  const int stored = std::stoi(state.substr(at + 10));
  // The update in flight at the kill may have been written without its answer arriving.
  EXPECT_TRUE(stored == acknowledged || stored == acknowledged + 1) << stored << " vs " << acknowledged;

  // The daemon starts the component again, and it serves from that row.
  std::optional<HttpReply> next;
  ASSERT_TRUE(WaitFor([&] {
    next = directUpdate(R"({"state":{"reported":{"n":0}}})");
    return next->status == 200 && next->body.find(R"("version":)") != std::string::npos;
  }, 60s));
  EXPECT_THAT(next->body, HasSubstr(R"("version":)" + std::to_string(stored + 1)));
}

}  // namespace
}  // namespace fg::e2e
