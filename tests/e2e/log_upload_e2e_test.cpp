// Log upload under the real daemon, against the stand-in cloud's log service: the daemon's own
// records and a function's output arrive in the log groups and the day's stream named after
// them, each message the very line of the local file; a function's over-long line keeps its
// start in both; a record logged just before SIGTERM arrives; with the log service gone, the
// local files lose nothing; a deployment whose group has other logging rules switches what is
// uploaded.
#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/cloud_core.h"
#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "fakes/cloud.h"
#include "support/peer_text.h"

namespace fg::e2e {
namespace {

const std::string kShadow = "$zanth/things/e2e-core-fda/shadow/";
const std::string kGroupZrn =
    std::string("zrn:zanth:ferngate:") + kRegion + ":" + kAccount + ":/ferngate/groups/e2e/versions/v1";
const std::string kRuntimeGroup = "/zanth/ferngate/FerngateSystem/runtime";

std::string functionGroup(const std::string& name) {
  return std::string("/zanth/ferngate/Lumo/") + kRegion + "/" + kAccount + "/" + name;
}

// Today's stream of the core in the e2e group.
std::string stream() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{}/{:02}/{:02}/{}/e2e/e2e-core", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, kAccount);
}

struct Rule {
  std::string type, component, level;
};

// A rule list as the group file writes it.
std::string rulesJson(const std::vector<Rule>& rules) {
  std::string out;
  for (const auto& r : rules) {
    out += (out.empty() ? "" : ",") + fmt::format(R"({{"Component":"{}","Level":"{}","Type":"{}")", r.component,
                                                  r.level, r.type);
    out += r.type == "FileSystem" ? R"(,"Space":1024})" : "}";
  }
  return out;
}

const std::vector<Rule> kLocalOnly = {{"FileSystem", "FerngateSystem", "INFO"}, {"FileSystem", "Lumo", "DEBUG"}};
const std::vector<Rule> kEverything = {{"FileSystem", "FerngateSystem", "INFO"},
                                       {"FileSystem", "Lumo", "DEBUG"},
                                       {"ZANTHSkylog", "FerngateSystem", "INFO"},
                                       {"ZANTHSkylog", "Lumo", "DEBUG"}};

class LogUploadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = &cloud.StartBroker();
    launcher = UseStandInCloud(inst, cloud, broker->Port(), kDaemonBinary);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- daemon stderr:\n" << daemon.Stderr();
      const std::string log = ReadFile(inst.RuntimeLog());
      std::cout << "--- runtime.log:\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
      std::cout << "--- nearlog.log:\n" << ReadFile(inst.write + "/var/log/system/nearlog/nearlog.log");
      std::cout << "--- log service requests: " << cloud.Logs().Received().size() << "\n";
    }
  }

  // The group file's text for these functions with a ZRN, a region and these logging rules.
  std::string groupJson(const std::vector<FunctionDef>& functions, const std::vector<Rule>& rules,
                        const std::string& version = "e2e") {
    std::string json = inst.GroupJson(functions, {}, kNoContainer, version);
    const auto logging = json.find(R"("Logging":{"Content":[)");
    json = json.substr(0, logging) + R"("Logging":{"Content":[)" + rulesJson(rules) + "]}}}";
    return R"({"Zrn":")" + kGroupZrn + R"(","Region":")" + kRegion + R"(",)" + json.substr(1);
  }

  void Start(const std::vector<Rule>& rules) { Launch(talker, rules); }

  // The talker and a recorder under every rule, both up on return.
  void StartWithRecorder() {
    ASSERT_NO_FATAL_FAILURE(
        Launch({talker[0], {.name = "recorder", .program = kProbe, .args = {"record", inst.results}}}, kEverything));
    ASSERT_TRUE(inst.WaitForProbe("recorder"));
  }

  void Launch(const std::vector<FunctionDef>& functions, const std::vector<Rule>& rules) {
    inst.Group(functions);
    inst.RawGroup(groupJson(functions, rules));
    ASSERT_TRUE(daemon.Launch(launcher, inst, kSystemFunctionsOff));
    ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
    caller = inst.WaitForProbe("talker");
    ASSERT_TRUE(caller);
  }

  void Stop() {
    daemon.Terminate();
    ASSERT_EQ(daemon.WaitForExit(60s), std::optional<int>(0)) << daemon.Stderr();
  }

  std::vector<std::string> Uploaded(const std::string& group) { return cloud.Logs().Messages(group, stream()); }
  bool UploadedHas(const std::string& group, const std::string& text) {
    for (const auto& m : Uploaded(group))
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

  fakes::StandInCloud cloud;
  fakes::MosquittoBroker* broker = nullptr;
  Installation inst;
  std::string launcher;
  Daemon daemon;
  const std::vector<FunctionDef> talker = {{.name = "talker", .program = kProbe, .args = {"idle", inst.results}}};
  std::optional<Installation::ProbeId> caller;  // the talker's, set by each start
};

// What keeps a log text fit to read: valid UTF-8, no raw control but line feeds and tabs, no
// C1, direction or invisible character. Empty when it is fit; else the first fault and its line.
std::string unfitLine(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (auto why = testing::UnfitText(line, line.size()); !why.empty()) return why + " in: " + line.substr(0, 300);
  return {};
}

// The daemon's records arrive in the runtime log group, a function's in its own, each message the
// very line of the local file; a caller's name that holds C1 and direction controls and a line
// separator shows escaped in both; the last record before the stop arrives.
TEST_F(LogUploadE2E, RuntimeAndFunctionRecordsArriveAndSoDoesTheLastBeforeTheStop) {
  ASSERT_NO_FATAL_FAILURE(Start(kEverything));
  EXPECT_TRUE(WaitFor([&] { return UploadedHas(kRuntimeGroup, "]-Ferngate Version: "); }, 60s));
  EXPECT_TRUE(WaitFor([&] { return UploadedHas(functionGroup("talker"), "]-idle started as "); }, 60s));

  // A function invokes one whose name would reorder and break the line that repeats it.
  FunctionClient client(inst.port, caller->authorization, FunctionZrn("talker"));
  const std::string hostile = FunctionZrn("ghost-\xc2\x9b" "31m-\xe2\x80\xae" "DEGROF-\xe2\x81\xa6" "x-\xe2\x80\xa8" "end");
  const std::string shown = FunctionZrn("ghost-\\u009b31m-\\u202eDEGROF-\\u2066x-\\u2028end");
  const auto refused = client.Invoke(hostile, "Event", "x");
  EXPECT_GE(refused.status, 400) << refused.error << refused.body;
  EXPECT_TRUE(WaitFor([&] { return ReadFile(inst.RuntimeLog()).find(shown) != std::string::npos; }, 30s))
      << "the local line does not show the name escaped";
  EXPECT_TRUE(WaitFor([&] { return UploadedHas(kRuntimeGroup, shown); }, 60s))
      << "the uploaded line does not show the name escaped";
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(unfitLine(ReadFile(inst.RuntimeLog())), "");
  for (const auto& m : Uploaded(kRuntimeGroup)) EXPECT_EQ(unfitLine(m), "");

  const auto runtime = Uploaded(kRuntimeGroup);
  ASSERT_FALSE(runtime.empty());
  EXPECT_TRUE(UploadedHas(kRuntimeGroup, "[INFO]-Daemon received signal: terminated.\n"));
  EXPECT_TRUE(UploadedHas(kRuntimeGroup, "[INFO]-Shutting down daemon.\n"));
  // Each upload is a line of the local file, as written there.
  const std::string local = ReadFile(inst.RuntimeLog());
  for (const auto& m : runtime) EXPECT_NE(local.find(m), std::string::npos) << m;
  const std::string talkerLocal = ReadFile(inst.UserLog("talker"));
  for (const auto& m : Uploaded(functionGroup("talker"))) EXPECT_NE(talkerLocal.find(m), std::string::npos) << m;
}

// The lines of a log file with their times and numbers (pids, ports) blanked.
std::string comparable(const std::string& text) {
  static const std::regex time(R"(^\[[^\]]*\])");
  static const std::regex number(R"([0-9]+)");
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);)
    out += std::regex_replace(std::regex_replace(line, time, "[T]"), number, "N") + "\n";
  return out;
}

TEST_F(LogUploadE2E, AnOutageOfTheLogServiceCostsTheLocalFilesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(kLocalOnly));
  // The probe reports before its own output has come through the daemon's pipe reader.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(inst.UserLog("talker")).find("]-idle started as ") != std::string::npos; }, 30s));
  ASSERT_NO_FATAL_FAILURE(Stop());
  const std::string without = ReadFile(inst.UserLog("talker"));
  ASSERT_FALSE(without.empty());
  fs::remove_all(inst.write + "/var/log");

  cloud.LogsHttps().Stop();
  ASSERT_NO_FATAL_FAILURE(Start(kEverything));
  // The function has written what it writes; the shutdown gives up on the service in time.
  ASSERT_TRUE(WaitFor([&] { return comparable(ReadFile(inst.UserLog("talker"))) == comparable(without); }, 30s))
      << ReadFile(inst.UserLog("talker")) << "---\n" << without;
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(comparable(ReadFile(inst.UserLog("talker"))), comparable(without));
  EXPECT_NE(ReadFile(inst.RuntimeLog()).find("[INFO]-Shutting down daemon.\n"), std::string::npos);
}

// The log service takes requests and never answers: the stop still ends well within the
// launcher's patience (one deadline for all of its drains, 10 s), and the local files keep every
// record, the last ones of the stop included.
TEST_F(LogUploadE2E, AHungLogServiceHoldsUpNeitherTheStopNorTheLocalFiles) {
  ASSERT_NO_FATAL_FAILURE(Start(kEverything));
  ASSERT_TRUE(WaitFor([&] { return UploadedHas(kRuntimeGroup, "]-Ferngate Version: "); }, 60s));
  ASSERT_TRUE(WaitFor([&] { return UploadedHas(functionGroup("talker"), "]-idle started as "); }, 60s));
  std::atomic<int> hung{0};
  cloud.Logs().Intercept([&](const fakes::HttpsRequest&) -> std::optional<fakes::HttpsReply> {
    ++hung;
    return fakes::HttpsReply{.status = 200, .body = "{}", .delay = 300s};
  });
  const auto start = std::chrono::steady_clock::now();
  daemon.Terminate();
  ASSERT_EQ(daemon.WaitForExit(60s), std::optional<int>(0)) << daemon.Stderr();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 15s) << "the stop waited on the hung log service";
  EXPECT_GT(hung.load(), 0) << "the stop's records were to meet the hung service";
  const std::string local = ReadFile(inst.RuntimeLog());
  EXPECT_NE(local.find("[INFO]-Daemon received signal: terminated.\n"), std::string::npos);
  EXPECT_NE(local.find("[INFO]-Shutting down daemon.\n"), std::string::npos);
  EXPECT_NE(ReadFile(inst.UserLog("talker")).find("]-idle started as "), std::string::npos);
  cloud.Logs().Intercept(nullptr);
}

// The log service goes away for a while (every connection dropped unanswered; seconds here,
// standing for minutes) while a function logs: its local file has every line at once, the
// local API answers as ever, and once the service answers again every line of the outage
// arrives in the function's log group, in order.
TEST_F(LogUploadE2E, AfterAnOutageEveryRecordLoggedDuringItArrives) {
  ASSERT_NO_FATAL_FAILURE(StartWithRecorder());
  ASSERT_TRUE(WaitFor([&] { return UploadedHas(functionGroup("recorder"), "]-record started as "); }, 60s));

  std::atomic<int> refused{0};
  cloud.Logs().Intercept([&](const fakes::HttpsRequest&) -> std::optional<fakes::HttpsReply> {
    ++refused;
    return fakes::HttpsReply{.closeWithoutAnswer = true};
  });
  FunctionClient client(inst.port, caller->authorization, FunctionZrn("talker"));
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back(fmt::format("recorded: during outage {}", i));
    auto r = client.Invoke(FunctionZrn("recorder"), "Event", fmt::format("during outage {}", i));
    ASSERT_EQ(r.status, 202) << r.error << r.body;
    std::this_thread::sleep_for(200ms);
  }
  const auto local = [&] { return ReadFile(inst.UserLog("recorder")); };
  ASSERT_TRUE(WaitFor([&] { return local().find(want.back()) != std::string::npos; }, 30s)) << local();
  ASSERT_TRUE(WaitFor([&] { return refused.load() >= 3; }, 60s)) << "the outage was not met";
  cloud.Logs().Intercept(nullptr);

  auto arrived = [&] {
    std::vector<std::string> got;
    for (const auto& m : Uploaded(functionGroup("recorder")))
      if (const auto at = m.find("]-recorded: during outage "); at != std::string::npos) got.push_back(m.substr(at + 2));
    return got;
  };
  ASSERT_TRUE(WaitFor([&] { return arrived().size() >= want.size(); }, 120s)) << arrived().size() << " arrived";
  std::vector<std::string> got = arrived();
  for (auto& m : got)
    if (!m.empty() && m.back() == '\n') m.pop_back();
  EXPECT_EQ(got, want);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

// A function logs one line far longer than the daemon's line buffer: its local file and its log
// group both hold the line's start, cut between characters, with the count of what was cut, and
// the function's next line arrives whole.
TEST_F(LogUploadE2E, AFunctionsOverLongLineKeepsItsStartLocallyAndInTheCloud) {
  ASSERT_NO_FATAL_FAILURE(StartWithRecorder());

  // "recorded: x" and 100,000 three-byte characters: a line of 300,011 bytes, whose bound
  // (65,535 bytes less the mark) falls inside a character.
  std::string payload = "x";
  for (int i = 0; i < 100000; ++i) payload += "\u20ac";
  const std::string line = "recorded: " + payload;
  const std::string want = "]-" + line.substr(0, 65501) + " [234510 bytes of this line cut]\n";
  FunctionClient client(inst.port, caller->authorization, FunctionZrn("talker"));
  for (const std::string& p : {payload, std::string("after the long line")}) {
    auto r = client.Invoke(FunctionZrn("recorder"), "Event", p);
    ASSERT_EQ(r.status, 202) << r.error << r.body;
  }
  const auto local = [&] { return ReadFile(inst.UserLog("recorder")); };
  EXPECT_TRUE(WaitFor([&] { return local().find(want) != std::string::npos; }, 30s)) << local().substr(0, 2000);
  EXPECT_TRUE(WaitFor([&] { return local().find("]-recorded: after the long line\n") != std::string::npos; }, 30s));
  EXPECT_TRUE(WaitFor([&] { return UploadedHas(functionGroup("recorder"), want); }, 60s));
  ASSERT_NO_FATAL_FAILURE(Stop());
}

// A function prints what a device or a caller chose, on its standard output and error: each line
// reaches its local file and the cloud's copy as one record, the same bytes in both, escaped as
// every text of a record is (no raw control, C1, direction or invisible character, no invalid
// UTF-8), and cut to the line bound after escaping.
TEST_F(LogUploadE2E, AFunctionsHostileLinesShowEscapedAndTheSameLocallyAndInTheCloud) {
  ASSERT_NO_FATAL_FAILURE(Launch({talker[0], {.name = "sayer", .program = kProbe, .args = {"say", inst.results}}},
                                 kEverything));
  ASSERT_TRUE(inst.WaitForProbe("sayer"));
  // "out: " or "err: " and 65,000 bytes 0xFF: the escapes of 16,374 of them fit before the mark.
  std::string ffShown;
  for (int i = 0; i < 16374; ++i) ffShown += "\\xff";
  const struct {
    std::string payload, shown;
  } cases[] = {
      {"A\x1b[31mRED\x08" "B\rC\x7f" "D\xc2\x9b" "E\xe2\x80\xae" "F\xe2\x80\xa8" "G\xe2\x80\x8bH",
       R"(A\x1b[31mRED\bB\rC\x7fD\u009bE\u202eF\u2028G\u200bH)"},
      {"innocent\r[2030-01-01T00:00:00Z][FATAL]-FORGED-fnline-cr",
       R"(innocent\r[2030-01-01T00:00:00Z][FATAL]-FORGED-fnline-cr)"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \"quoted\" back\\slash", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \"quoted\" back\\slash"},
      {std::string(65000, '\xff'), ffShown + " [48626 bytes of this line cut]"},
  };
  FunctionClient client(inst.port, caller->authorization, FunctionZrn("talker"));
  std::vector<std::string> want;
  for (const auto& c : cases) {
    auto r = client.Invoke(FunctionZrn("sayer"), "Event", c.payload);
    ASSERT_EQ(r.status, 202) << r.error << r.body;
    want.push_back("][INFO]-out: " + c.shown + "\n");
    want.push_back("][ERROR]-err: " + c.shown + "\n");
  }
  const auto local = [&] { return ReadFile(inst.UserLog("sayer")); };
  for (const auto& w : want) {
    EXPECT_TRUE(WaitFor([&] { return local().find(w) != std::string::npos; }, 30s))
        << "not in the local file: " << w.substr(0, 200);
    EXPECT_TRUE(WaitFor([&] { return UploadedHas(functionGroup("sayer"), w); }, 60s))
        << "not in the cloud's copy: " << w.substr(0, 200);
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
  const std::string file = local();
  EXPECT_EQ(unfitLine(file), "");
  const auto uploaded = Uploaded(functionGroup("sayer"));
  ASSERT_FALSE(uploaded.empty());
  for (const auto& m : uploaded) {
    EXPECT_EQ(unfitLine(m), "");
    EXPECT_NE(file.find(m), std::string::npos) << "an upload that is no line of the local file: " << m.substr(0, 200);
  }
}

TEST_F(LogUploadE2E, ADeploymentWithOtherRulesSwitchesThem) {
  auto host = &cloud.StartArtifactHost();
  // Functions only, at first.
  ASSERT_NO_FATAL_FAILURE(Start({{"FileSystem", "FerngateSystem", "INFO"}, {"ZANTHSkylog", "Lumo", "DEBUG"}}));
  ASSERT_TRUE(WaitFor([&] { return UploadedHas(functionGroup("talker"), "]-idle started as "); }, 60s));
  EXPECT_TRUE(Uploaded(kRuntimeGroup).empty());

  // d2: the daemon's records only, and no function.
  const std::string v2 = groupJson({}, {{"FileSystem", "FerngateSystem", "INFO"}, {"ZANTHSkylog", "FerngateSystem", "INFO"}}, "d2");
  host->Put("group-d2", v2);
  cloud.Deployments().AddDeployment("e2e", "d2", host->Url("group-d2"));
  const std::string delta = R"({"state":{"deploymentId":"d2","groupId":"e2e","deploymentType":"NewDeployment"}})";
  auto succeeded = [&] {
    for (const auto& r : cloud.Deployments().Reports())
      if (r.deploymentId == "d2" && r.status == "Success") return true;
    return false;
  };
  ASSERT_TRUE(WaitFor([&] {
    broker->Publish(cloud.Stranger(), kShadow + "update/delta", delta, 1);
    return WaitFor(succeeded, 10s);
  }, 120s));
  EXPECT_TRUE(WaitFor([&] { return UploadedHas(kRuntimeGroup, "]-Ferngate Version: "); }, 60s));
  const size_t talkerBefore = Uploaded(functionGroup("talker")).size();
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(Uploaded(functionGroup("talker")).size(), talkerBefore);
}

}  // namespace
}  // namespace fg::e2e
