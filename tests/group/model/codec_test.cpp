/*
 * Checks how JSON text becomes model values and how they are written back: first the small codecs
 * for modes, levels and types, then the members of a single logging rule, then whole group files,
 * and last the writing side. Calls give back either a value or an error, so tests take the value
 * where reading should succeed and compare the error's message where it should not. Many of those
 * comparisons cover the full wording, so rewording a message in the codec breaks them. Round trips
 * through ToJson and FromJson tie the two directions together.
 */
#include "group/model/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "group/model/model.h"

namespace fg::group::model {
namespace {

using namespace std::chrono_literals;

// ---- Text codecs ------------------------------------------------------------------------------

TEST(IsolationModeCodec, ReadsTheKnownTextsAndRefusesOthers) {
  struct Case {
    std::string text;
    // Left unset when the text must be refused; otherwise the mode it stands for.
    std::optional<IsolationMode> want;
  };
  // Reading is many-to-one, as "Default" and the empty text both give 0. Matching is exact in case
  // and spacing, so "noContainer" and " Default" are refused rather than tidied up.
  const Case cases[] = {
      {"FerngateContainer", 2}, {"NoContainer", 1}, {"Default", 0}, {"", 0},
      {"noContainer", std::nullopt}, {"Container", std::nullopt}, {" Default", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseIsolationMode(c.text);
    // Asks whether a mode is expected, not whether it is non-zero: the two rows that want 0 take
    // this branch as well.
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), "unsupported isolation mode received in group.json, mode: " + c.text);
    }
  }
}

TEST(IsolationModeCodec, WritesZeroAsEmptyTextAndRefusesUnknownNumbers) {
  // Zero is written as the empty text and not as "Default", so a file that said "Default" does not
  // get its own word back, though the mode stays the same.
  EXPECT_EQ(IsolationModeText(0).value(), "");
  EXPECT_EQ(IsolationModeText(1).value(), "NoContainer");
  EXPECT_EQ(IsolationModeText(2).value(), "FerngateContainer");
  // 3 is the first number past the known modes.
  auto bad = IsolationModeText(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid isolation mode received, mode: 3");
  // What is written reads back as the same mode.
  for (IsolationMode m : {0, 1, 2}) EXPECT_EQ(ParseIsolationMode(IsolationModeText(m).value()).value(), m);
}

TEST(LogLevelCodec, ExactNamesOnly) {
  // The numbers count for more than order: the logging extract stores a level as its number, so
  // INFO ends up as 3 in that file. Renumbering the enum would change what existing extracts mean.
  const std::pair<std::string, int> known[] = {{"NOTSET", 0}, {"TRACE", 1}, {"DEBUG", 2}, {"INFO", 3},
                                               {"WARN", 4},   {"ERROR", 5}, {"FATAL", 6}};
  for (const auto& [name, n] : known) {
    EXPECT_EQ(static_cast<int>(ParseLogLevel(name).value()), n) << name;
    EXPECT_EQ(String(static_cast<LogLevel>(n)), name);
  }
  // The empty text is refused here, unlike a JSON null in a logging rule, which reads as NotSet.
  for (std::string bad : {"info", "Warn", "", "WARNING"}) {
    auto r = ParseLogLevel(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid log level, value: " + bad);
  }
  // The comparison is strict, so a level is not lower than itself.
  EXPECT_TRUE(LowerLevel(LogLevel::Debug, LogLevel::Info));
  EXPECT_FALSE(LowerLevel(LogLevel::Info, LogLevel::Info));
  EXPECT_FALSE(LowerLevel(LogLevel::Error, LogLevel::Warn));
}

TEST(LogLevelCodecDeathTest, StringOfAnInvalidLevelEndsTheProcess) {
  // The statement runs in a child process, so ending it leaves the test run alive; the text is
  // matched against what the child prints to stderr. 7 is one past FATAL, the highest level.
  EXPECT_DEATH(String(static_cast<LogLevel>(7)), "unable to convert LogLevel to string because it's an invalid value");
}

TEST(EnumTextCodecs, StorageAndComponentTypes) {
  // Storage and component types remain plain strings: parsing checks the text against the accepted
  // names and hands the same text back. Case counts, so "filesystem" fails.
  EXPECT_EQ(ParseStorageType("FileSystem").value(), "FileSystem");
  EXPECT_EQ(ParseStorageType("ZANTHSkylog").value(), "ZANTHSkylog");
  EXPECT_EQ(ParseStorageType("filesystem").error().Message(), "invalid storage type, value: filesystem");
  for (std::string c : {"Lumo", "FerngateSystem", "Crash"}) EXPECT_EQ(ParseComponentType(c).value(), c);
  EXPECT_EQ(ParseComponentType("System").error().Message(), "invalid component type, value: System");
}

// ---- Reading rules of a logging rule --------------------------------------------------------

Result<LoggingConfigDefinition> readRule(const std::string& members) {
  // The argument is raw JSON member text, pasted into an object that is the one entry of a
  // section. A test can therefore pass several members, odd spacing or a malformed value just as a
  // file would hold them.
  auto section = FromJson<LoggingConfig>(R"({"Content":[{)" + members + "}]}");
  // The error goes on unchanged, which lets the tests compare whole messages.
  if (!section) return Fail(section.error());
  return section->Content->at(0);
}

TEST(LoggingRuleReading, SpaceIsABareRunOfDigitsInKiB) {
  // The file counts in KiB and the model in bytes: 128 * 1024 = 131072.
  EXPECT_EQ(readRule(R"("Space": 128)").value().Space, 131072);
  EXPECT_EQ(readRule(R"("Space":1)").value().Space, 1024);
  // Blanks and line breaks around the number are not part of it, and the comma ends it: 3 * 1024 =
  // 3072.
  EXPECT_EQ(readRule("\"Space\" :\n 3 \n, \"Level\":\"INFO\"").value().Space, 3072);
  EXPECT_EQ(readRule(R"("Type":"FileSystem")").value().Space, 0);  // absent keeps zero
  // Each of these gets the same message, even null, which for Retention and Level simply means the
  // zero value. "1e3" fails too, though it is a valid JSON number, because only digits are
  // accepted.
  for (std::string bad : {R"("128")", "-1", "1.5", "null", "1e3", "true"}) {
    auto r = readRule(R"("Space":)" + bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), R"(the format of the 'Space' needs to satisfy regex: ^(\d+)$)") << bad;
  }
  // 0 passes the digit rule and is stopped by a second check on the range. To keep Space at zero,
  // the member has to be left out.
  EXPECT_EQ(readRule(R"("Space":0)").error().Message(), "'Space' needs to be >=1");
  // Too large to be held in bytes: refused rather than wrapped into a negative space.
  EXPECT_FALSE(readRule(R"("Space":9007199254740993)"));
  // The number above is 2^53 + 1: it fits 64 bits by itself, but times 1024 it passes the signed
  // limit of 2^63 - 1. This one has twenty digits and fits no 64-bit integer even before the
  // multiplication.
  EXPECT_FALSE(readRule(R"("Space":99999999999999999999)"));
}

TEST(LoggingRuleReading, RetentionIsANonNegativeDuration) {
  EXPECT_EQ(readRule(R"("Retention":"0s")").value().Retention, 0ns);
  // A bare zero needs no unit.
  EXPECT_EQ(readRule(R"("Retention":"0")").value().Retention, 0ns);
  EXPECT_EQ(readRule(R"("Retention":"24h")").value().Retention, 24h);
  EXPECT_EQ(readRule(R"("Retention":"1h30m")").value().Retention, 90min);
  EXPECT_EQ(readRule(R"("Retention":null)").value().Retention, 0ns);
  EXPECT_EQ(readRule(R"("Retention":"-1s")").error().Message(), "'Retention' should be larger than 0");
  // There is no day unit, so ten days have to be given as "240h".
  EXPECT_FALSE(readRule(R"("Retention":"10d")"));
  EXPECT_FALSE(readRule(R"("Retention":"")"));
  // A plain number is refused in the group file, although the logging extract stores the retention
  // as a count of nanoseconds. The two texts follow different reading rules.
  EXPECT_FALSE(readRule(R"("Retention":86400)"));
}

TEST(LoggingRuleReading, LevelTypeAndComponentGoThroughTheirCodecs) {
  auto r = readRule(R"("Type":"FileSystem","Component":"FerngateSystem","Level":"INFO")").value();
  EXPECT_EQ(r.Type, "FileSystem");
  EXPECT_EQ(r.Component, "FerngateSystem");
  EXPECT_EQ(r.Level, LogLevel::Info);
  EXPECT_EQ(readRule(R"("Level":"info")").error().Message(), "invalid log level, value: info");
  // Null skips the codec and leaves the level at NotSet, while an empty string would go through it
  // and fail.
  EXPECT_EQ(readRule(R"("Level":null)").value().Level, LogLevel::NotSet);
  EXPECT_FALSE(readRule(R"("Level":3)"));
  EXPECT_EQ(readRule(R"("Type":"Cloud")").error().Message(), "invalid storage type, value: Cloud");
  // An empty text is no component type; contrast the isolation mode, where it means 0.
  EXPECT_EQ(readRule(R"("Component":"")").error().Message(), "invalid component type, value: ");
  // Keys match in any case.
  EXPECT_EQ(readRule(R"("level":"WARN","SPACE":2)").value().Space, 2048);
}

// ---- Reading rules of the group file ---------------------------------------------------------

TEST(GroupReading, WrongTypesMakeTheFileUnreadable) {
  // One bad member, however deep, fails the whole file instead of being dropped. Some values sit
  // just past a limit: 2147483648 is one more than a signed 32-bit number holds, and 4294967296
  // one more than an unsigned one. The last text is cut short and fails as JSON.
  const std::string cases[] = {
      R"({"Cores":"core"})",
      R"({"Zrn":5})",
      R"({"GroupDefinitions":[]})",
      R"({"GroupDefinitions":{"Lumos":{"Content":[{"DeploymentConfiguration":{"Priority":"1"}}]}}})",
      R"({"GroupDefinitions":{"Lumos":{"Content":[{"DeploymentConfiguration":{"Pinned":1}}]}}})",
      R"({"GroupDefinitions":{"Lumos":{"Content":[{"DeploymentConfiguration":{"MemorySize":1.5}}]}}})",
      R"({"GroupDefinitions":{"Lumos":{"Content":[{"DeploymentConfiguration":{"CodeSize":2147483648}}]}}})",
      R"({"GroupDefinitions":{"Lumos":{"Content":[{"DeploymentConfiguration":{"ExecArgs":"a"}}]}}})",
      R"({"GroupDefinitions":{"Lumos":{"Content":[{"DeploymentConfiguration":{"Environment":{"Variables":{"A":1}}}}]}}})",
      R"({"GroupDefinitions":{"Lumos":{"DefaultConfig":{"Execution":{"IsolationMode":2}}}}})",
      R"({"GroupDefinitions":{"Lumos":{"DefaultConfig":{"Execution":{"IsolationMode":"Container"}}}}})",
      R"({"GroupDefinitions":{"Lumos":{"DefaultConfig":{"Execution":{"RunAs":{"Uid":-1}}}}}})",
      R"({"GroupDefinitions":{"Lumos":{"DefaultConfig":{"Execution":{"RunAs":{"Gid":4294967296}}}}}})",
      R"({"GroupDefinitions":{"Resources":{"Content":[{"Data":{"StorixMetadata":{"LastModifiedTime":-5}}}]}}})",
      R"({"GroupDefinitions":{"Resources":{"Content":[{"Data":{"OwnerSetting":"ro"}}]}}})",
      R"({"GroupDefinitions":{"Logging":{"Content":{}}}})",
      R"({"GroupDefinitions":{"Logging":{"Content":[{"Space":"1"}]}}})",
      R"([])",
      R"({"Zrn":)",
  };
  for (const auto& text : cases) EXPECT_FALSE(FromJson<GroupConfig>(text)) << text;
}

TEST(GroupReading, KeysMatchInAnyCaseAndUnknownKeysAreIgnored) {
  // Known keys are spelled in several cases at different depths, and unknown ones carry an object,
  // a number and a null, so skipping has to step over values of different kinds.
  auto g = FromJson<GroupConfig>(R"({
      "zrn": "z", "VERSION": "v", "Unknown": {"x": [1, 2]},
      "cores": [{"thingzrn": "t", "CertZrn": "c", "extra": 1}],
      "groupdefinitions": {
        "lumos": {"content": [{"FunctionZrn": "f", "deploymentconfiguration": {"priority": 2, "Whatever": null}}]},
        "logging": {"Content": []}
      }})");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Zrn, "z");
  EXPECT_EQ(g->Version, "v");
  ASSERT_EQ(g->GetCores().size(), 1u);
  EXPECT_EQ(g->GetCores()[0], (Core{"t", "c"}));
  ASSERT_EQ(g->GetLumos().size(), 1u);
  EXPECT_EQ(g->GetLumos()[0].GetPriority(), 2);
  // An empty list is kept apart from a missing one; the extracts later write the first as [] and
  // the second as null.
  ASSERT_TRUE(g->GroupDefinitions.LoggingConfig.Content);
  EXPECT_TRUE(g->GroupDefinitions.LoggingConfig.Content->empty());
  EXPECT_FALSE(g->IsEmpty());
}

TEST(GroupReading, AnExactKeyWinsOverOneThatDiffersInCase) {
  // The exact key stands between the other two, so neither a first-wins nor a last-wins rule would
  // give "exact".
  auto g = FromJson<GroupConfig>(R"({"version":"lower","Version":"exact","VERSION":"upper"})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Version, "exact");
}

TEST(GroupReading, NullReadsAsTheZeroValue) {
  auto g = FromJson<GroupConfig>(R"({
      "Zrn": null, "Cores": null, "Configuration": null,
      "GroupDefinitions": {"Logging": null, "Lumos": {"DefaultConfig": {"Execution": {"IsolationMode": null,
        "RunAs": {"Uid": null, "Gid": 0}}},
        "Content": [null, {"DeploymentConfiguration": {"Priority": null, "Timeout": null, "ExecArgs": null,
          "Environment": {"Variables": null}}}]}}})");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Zrn, "");
  EXPECT_FALSE(g->Cores);
  // Two Lumos are listed below, yet the group counts as empty: functions alone do not make it
  // non-empty.
  EXPECT_TRUE(g->IsEmpty());
  EXPECT_FALSE(g->GroupDefinitions.LoggingConfig.Content);
  const auto& exec = g->GroupDefinitions.Lumos.DefaultConfig.Execution;
  EXPECT_EQ(exec.IsolationMode, 0);
  // Null leaves the id unset, while the 0 given for Gid is kept as a real id.
  EXPECT_FALSE(exec.RunAs.Uid);
  EXPECT_EQ(exec.RunAs.Gid, 0u);
  // A null entry keeps its place in the list and becomes a default record, so the count is two and
  // later entries do not shift.
  ASSERT_EQ(g->GetLumos().size(), 2u);
  EXPECT_EQ(g->GetLumos()[0], LumoDefinition{});
  EXPECT_EQ(g->GetLumos()[1], LumoDefinition{});
}

TEST(GroupReading, IsolationModeDefaultsToZeroWhetherDefaultEmptyOrMissing) {
  // The three spellings fill the same slot: the word, the empty text, and an Execution without the
  // member.
  for (std::string exec : {R"({"IsolationMode":"Default"})", R"({"IsolationMode":""})", R"({})"}) {
    auto g = FromJson<Lumos>(R"({"DefaultConfig":{"Execution":)" + exec + "}}");
    ASSERT_TRUE(g) << exec;
    EXPECT_EQ(g->DefaultConfig.Execution.IsolationMode, 0) << exec;
    // Written back as "" and read as 0 again.
    auto text = ToJson(*g).value();
    EXPECT_NE(text.find(R"("IsolationMode":"")"), std::string::npos);
    EXPECT_EQ(FromJson<Lumos>(text).value().DefaultConfig.Execution.IsolationMode, 0);
  }
}

TEST(GroupReading, FullFunctionAndResourceRecords) {
  // Uid and LastModifiedTime hold the largest unsigned 32-bit and 64-bit values, so a detour
  // through a signed or floating-point type would show up in the checks below.
  auto g = FromJson<GroupConfig>(R"({
    "Zrn": "zrn:zanth:ferngate:eu-west-1:150987654321:/ferngate/groups/g-1/versions/v-2",
    "Region": "eu-west-1",
    "Configuration": {"Metrics": {"AggregationFrequency": "5m", "UploadFrequency": "1h"}},
    "GroupDefinitions": {
      "Lumos": {"Content": [{
        "FunctionZrn": "zrn:zanth:lumo:eu-west-1:150987654321:function:f:1",
        "ArtifactZrn": "zrn:zanth:ferngate:eu-west-1:150987654321:/ferngate/groups/g-1/deployments/d-1/artifacts/lumo/a-1",
        "DeploymentConfiguration": {
          "Priority": 1, "Pinned": true, "Executable": "run.py", "ExecArgs": ["-a", "b"], "CodeSha256": "ab",
          "CodeSize": 10, "Description": "d", "Handler": "h", "Runtime": "python3.8", "MemorySize": 4096,
          "Timeout": 30, "EncodingType": "json",
          "Environment": {"AccessSysfs": true, "Variables": {"B": "2", "A": "1"},
            "ResourceAccessPolicies": [{"ResourceId": "r1", "Permission": "rw"}],
            "Execution": {"IsolationMode": "NoContainer", "RunAs": {"Uid": 4294967295, "Gid": 7}}},
          "LifeCycle": {"InitializationTimeout": 5000, "DestructionTimeout": 6000}}}]},
      "Resources": {"Content": [{"Id": "r1", "Name": "n", "Type": "ML_MODEL_STORIX_OBJECT",
        "Data": {"DestinationPath": "/m", "StorixZrn": "zrn:zanth:storix:::b/m.zip",
          "StorixMetadata": {"LastModifiedTime": 18446744073709551615, "ContentMD5": "x", "ContentLength": 3},
          "OwnerSetting": {"GroupOwner": "grp"}, "AdditionalStagingLabelsToDownload": ["L"]}}]}}})");
  ASSERT_TRUE(g) << g.error().Message();
  // The group id is not a member of the file; it is cut out of the Zrn, as the artifact id is cut
  // out of ArtifactZrn.
  EXPECT_EQ(g->GetGroupId(), "g-1");
  EXPECT_EQ(g->GetMetricsConfig().UploadFrequency, "1h");
  const auto& f = g->GetLumos().at(0);
  EXPECT_EQ(f.GetArtifactId(), "a-1");
  EXPECT_FALSE(f.IsSystemLumo());
  EXPECT_TRUE(f.GetIsPinned());
  EXPECT_EQ(f.GetExecArgs(), (std::vector<std::string>{"-a", "b"}));
  // Comes from the Execution inside the function's own Environment, where "NoContainer" reads as
  // 1; this text has no DefaultConfig.
  EXPECT_EQ(f.GetExecution().IsolationMode, 1);
  EXPECT_EQ(f.GetExecution().RunAs.Uid, 4294967295u);
  EXPECT_EQ(f.GetLifeCycle().DestructionTimeout, 6000);
  EXPECT_EQ(f.GetEncodingType(), "json");
  EXPECT_EQ(f.FunctionDeploymentConfiguration.Timeout, 30);
  EXPECT_EQ(f.GetEnvironment().ResourceAccessPolicies->at(0).Permission, "rw");
  const auto& r = g->GetResources().at(0);
  EXPECT_EQ(r.Data.StorixMetadata.LastModifiedTime, 18446744073709551615u);
  ASSERT_TRUE(r.Data.OwnerSetting);
  EXPECT_EQ(r.Data.OwnerSetting->GroupOwner, "grp");
  // A permission that is not given stays unset instead of becoming an empty string.
  EXPECT_FALSE(r.Data.OwnerSetting->GroupPermission);
  EXPECT_EQ(g->GetMLModels().size(), 1u);
  EXPECT_TRUE(g->GetStorixArchives().empty());
  EXPECT_TRUE(g->GetSecrets().empty());
}

// ---- Writing ---------------------------------------------------------------------------------

TEST(GroupWriting, AWholeGroupReadsBackEqual) {
  GroupConfig g;
  g.Zrn = "z";
  g.Cores = std::vector<Core>{{"t", "c"}};
  g.Configuration.Metrics.AggregationFrequency = "1m";
  LumoDefinition f;
  f.FunctionZrn = "f<&>";
  f.FunctionDeploymentConfiguration.Priority = 2;
  f.FunctionDeploymentConfiguration.Environment.Insert("K", "V");
  // Gid is set to 0 while Uid stays unset; the round trip must not merge the two states.
  f.FunctionDeploymentConfiguration.Environment.Execution.RunAs.Gid = 0;
  g.GroupDefinitions.Lumos.Content = std::vector<LumoDefinition>{f};
  // Has to come back as an empty list, since an unset one would make the groups unequal.
  g.GroupDefinitions.LoggingConfig.Content = std::vector<LoggingConfigDefinition>{};
  g.GroupDefinitions.ShadowSync.Content = std::vector<ShadowDefinition>{{"thing/x"}};
  auto text = ToJson(g);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find(R"("FunctionZrn":"f\u003c\u0026\u003e")"), std::string::npos);
  EXPECT_NE(text->find(R"("Logging":{"Content":[]})"), std::string::npos);
  EXPECT_EQ(FromJson<GroupConfig>(*text).value(), g);
}

TEST(GroupWriting, AnInvalidIsolationModeFailsTheWriting) {
  Lumos l;
  // The field accepts any number; the mode is checked only when it is turned into text, so a bad
  // one surfaces here as a failed ToJson.
  l.DefaultConfig.Execution.IsolationMode = 9;
  auto text = ToJson(l);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "invalid isolation mode received, mode: 9");
}

}  // namespace
}  // namespace fg::group::model
