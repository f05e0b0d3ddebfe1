/*
 * Checks the way from the bytes of a group file to a usable group: parsing, defaults for logging,
 * resources and account ids, validation, the added system functions, and the fallback group for
 * when that fails. The GroupLoad fixture replaces the process-wide account lookup with a fake
 * whose counters show when a load asked for an id, and restores the former one afterwards. Tests
 * pass text straight to the loader or write a file below a temporary write directory. The last two
 * tests run against the real Linux lookup, outside the fixture.
 */
#include "group/config/load.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "dir/dir_library.h"
#include "commons/path.h"
#include "group/system/system_lumos.h"
#include "group/fallback_group.h"
#include "group/model/codec.h"
#include "support/temp_dir.h"

namespace fg::group::config {
namespace {

using system::kCloudSpoolerZrn;
using system::kSecretManagerZrn;
using system::kSystemLumoCount;
using system::SystemLumos;
using system::SystemLumosEnabled;
using model::GroupConfig;
using model::LoggingConfigDefinition;
using model::LogLevel;
using namespace std::chrono_literals;

// A user and group database of the test's own, counting what loading asks of it.
class FakeLumoConfiguration : public IPlatLumoConfiguration {
 public:
  // Left empty, the default account does not exist and its lookup fails, which is the state each
  // test starts from.
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, uint32_t, std::less<>> groups;
  // The counters run on over several loads within a test, so a later check has to include the
  // earlier calls.
  int uidCalls = 0, gidCalls = 0, groupCalls = 0;

  Result<std::optional<uint32_t>> GetDefaultLumoUID() override {
    ++uidCalls;
    // Same wording as the Linux module's error for an unknown name, so the expected messages hold
    // for both.
    if (!uid) return Fail("could not find UID based on user name, userName: fgc_user: user: unknown user fgc_user");
    return uid;
  }
  Result<std::optional<uint32_t>> GetDefaultLumoGID() override {
    ++gidCalls;
    if (!gid) return Fail("could not find GID based on group name, groupName: fgc_group: group: unknown group fgc_group");
    return gid;
  }
  Result<std::optional<uint32_t>> ResolveUser(std::string_view name) override {
    // These tests expect no user to be looked up by name; failing here turns such a call into a
    // visible load error.
    return Fail("unexpected user lookup: " + std::string(name));
  }
  Result<std::optional<uint32_t>> ResolveGroup(std::string_view name) override {
    ++groupCalls;
    auto it = groups.find(name);
    // A name missing from the map fails like an unknown group, so a test has to enter the groups
    // it needs first.
    if (it == groups.end())
      return Fail(fmt::format("could not find GID based on group name, groupName: {}: group: unknown group {}", name, name));
    return std::optional<uint32_t>(it->second);
  }
};

class GroupLoad : public ::testing::Test {
 protected:
  // The lookup module is shared by the whole process, so the one in place is kept for TearDown. A
  // new fake gives each test zeroed counters and no accounts.
  void SetUp() override {
    lib_.SetWriteDir(root_ + "/write");
    fake_ = std::make_shared<FakeLumoConfiguration>();
    previous_ = SetPlatLumoConfigurationModule(fake_);
  }
  void TearDown() override {
    // Without this the fake would stay in place for tests outside this fixture.
    SetPlatLumoConfigurationModule(previous_);
  }

  // Loads from memory, with no file involved. Root is refused unless a test asks for it.
  Result<GroupConfig> load(std::string_view text, bool allowRoot = false, const LoadOptions& options = {}) {
    return groupConfigFromBytes(text, lib_, allowRoot, 60, options);
  }

  void writeGroupFile(std::string_view text) {
    // ofstream creates the file but not its directories, and it would fail without a word if they
    // were missing.
    mkdirs(lib_.GroupConfigDir());
    std::ofstream(lib_.GroupConfigFile()) << text;
  }

  // Works like mkdir -p: each prefix that ends at a slash or at the end of the path is created in
  // turn, so "/a/b" makes "/a" and then "/a/b". Starting at 1 skips the empty prefix before the
  // leading slash. Results are ignored because a prefix that already exists is expected to fail.
  static void mkdirs(const std::string& path) {
    std::string cur;
    for (size_t i = 1; i <= path.size(); ++i) {
      if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
    }
  }

  // Has to be declared before root_, which is initialized from it.
  const fg::testing::TempDir dir_{"fg-group-load"};
  const std::string root_ = dir_.path();
  // The tests do not create this core directory; SetUp points the write directory into the
  // temporary root, and the group files go there.
  dir::DirLibrary lib_ = dir::NewDirLibrary("/opt/ferngate/core/ferngate-core/1.0");
  std::shared_ptr<FakeLumoConfiguration> fake_;
  std::shared_ptr<IPlatLumoConfiguration> previous_;
};

// The rule a group gets when it has no logging section. The same 131072 bytes also go to a local
// file rule that gives neither a space nor a retention.
const LoggingConfigDefinition kDefaultRule{
    .Type = "FileSystem", .Component = "FerngateSystem", .Level = LogLevel::Info, .Retention = 0ns, .Space = 131072};

// ---- The file and its errors -----------------------------------------------------------------

TEST_F(GroupLoad, ZeroBytesAreTheEmptyFileError) {
  auto g = load("");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "empty group.json");
  // The two kinds stay apart, so a caller can tell an empty file from an unreadable one.
  EXPECT_TRUE(g.error().Is(kEmptyGroupConfigError));
  EXPECT_FALSE(g.error().Is(kInvalidGroupConfigError));
}

TEST_F(GroupLoad, AnEmptyObjectIsAnEmptyGroupWithTheDefaultLoggingRule) {
  auto g = load("{}");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_TRUE(g->IsEmpty());
  EXPECT_TRUE(g->GetLumos().empty());
  EXPECT_EQ(g->GetLoggingConfig(), std::vector<LoggingConfigDefinition>{kDefaultRule});
  // The group has no core, so no default account is needed and the database is not asked.
  EXPECT_EQ(fake_->uidCalls + fake_->gidCalls + fake_->groupCalls, 0);
}

TEST_F(GroupLoad, UnreadableDocumentsAreTheInvalidFileError) {
  // Covers text that is no JSON, JSON cut short, a value of the wrong type and a level in lower
  // case. The last one shows that level names are case-sensitive and already fail while parsing,
  // before validation.
  for (std::string text : {"not json", "{", R"({"Cores": 1})", R"({"GroupDefinitions":{"Logging":{"Content":[{"Level":"info"}]}}})"}) {
    auto g = load(text);
    ASSERT_FALSE(g) << text;
    const Error& e = g.error();
    // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of
    // the message depends on the JSON parser.
    EXPECT_EQ(e.Message().rfind("invalid group.json: failed to unmarshal group.json bytes: ", 0), 0u) << e.Message();
    EXPECT_TRUE(e.Is(kInvalidGroupConfigError));
    // The error carries the refused text unchanged, and its cause holds the same message without
    // the outer "invalid group.json: ".
    EXPECT_EQ(e.Payload(kInvalidGroupConfigError), text);
    ASSERT_NE(e.Cause(), nullptr);
    EXPECT_EQ(e.Cause()->Message().rfind("failed to unmarshal group.json bytes: ", 0), 0u);
    EXPECT_EQ("invalid group.json: " + e.Cause()->Message(), e.Message());
  }
}

TEST_F(GroupLoad, FileReadFailuresNameThePath) {
  // Its parent directory does not exist either, so the open is bound to fail.
  const std::string missing = root_ + "/none/group.json";
  auto g = GroupConfigFromPath(missing, lib_, false, 60);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message().rfind("failed to read group.json, path: " + missing + ": ", 0), 0u)
      << g.error().Message();

  // A directory where the file should be: the read fails, even for root.
  const std::string dirPath = root_ + "/group.json";
  ASSERT_EQ(::mkdir(dirPath.c_str(), 0755), 0);
  auto d = GroupConfigFromPath(dirPath, lib_, false, 60);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message().rfind("failed to read group.json, path: " + dirPath + ": ", 0), 0u)
      << d.error().Message();
}

TEST_F(GroupLoad, DeployedGroupConfigReadsTheLayoutsGroupFile) {
  writeGroupFile(R"({"Version":"v7"})");
  auto g = DeployedGroupConfig(lib_, false, 60);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->GetVersion(), "v7");
}

TEST_F(GroupLoad, AGroupZrnThatIsNoGroupVersionZrnLoads) {
  // A ZRN of another shape gives an empty group id, not an error.
  auto g = load(R"({"Zrn":"zrn:zanth:somewhere:else"})");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->GetGroupId(), "");
}

TEST_F(GroupLoad, ValidationFailuresEndTheLoad) {
  // This document parses, so it passes the earlier stage and is stopped by validation: a cloud
  // rule may not carry a space.
  auto g = load(R"({"GroupDefinitions":{"Logging":{"Content":[
      {"Type":"ZANTHSkylog","Component":"Lumo","Level":"INFO","Space":1}]}}})");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(),
            "'Retention' or 'Space' is not applicable when logging to ZANTH Skylog in LoggingConfigDefinition");
}

// ---- Logging defaults ------------------------------------------------------------------------

TEST_F(GroupLoad, LoggingRuleDefaults) {
  struct Case {
    std::string logging;  // the value of "Logging", or empty for none
    std::vector<LoggingConfigDefinition> want;
  };
  // A missing section, null and null Content all mean the default rule, but an empty list is a
  // choice and leaves no rule at all. Space is given in units of 1024 bytes, so 2 becomes 2048.
  // The default space is filled in just when a local rule has neither space nor retention: with
  // 24h it stays 0, as it does for a cloud rule.
  const Case cases[] = {
      {"", {kDefaultRule}},
      {"null", {kDefaultRule}},
      {R"({"Content":null})", {kDefaultRule}},
      {R"({"Content":[]})", {}},
      {R"({"Content":[{"Type":"FileSystem","Component":"Lumo","Level":"WARN","Retention":"24h"}]})",
       {{"FileSystem", "Lumo", LogLevel::Warn, 24h, 0}}},
      {R"({"Content":[{"Type":"FileSystem","Component":"Lumo","Level":"WARN"}]})",
       {{"FileSystem", "Lumo", LogLevel::Warn, 0ns, 131072}}},
      {R"({"Content":[{"Type":"FileSystem","Component":"Crash","Level":"ERROR","Space":2}]})",
       {{"FileSystem", "Crash", LogLevel::Error, 0ns, 2048}}},
      {R"({"Content":[{"Type":"ZANTHSkylog","Component":"Lumo","Level":"DEBUG"}]})",
       {{"ZANTHSkylog", "Lumo", LogLevel::Debug, 0ns, 0}}},
  };
  for (const auto& c : cases) {
    // An empty string leaves out the whole section, which differs from writing null.
    std::string text = c.logging.empty() ? "{}" : R"({"GroupDefinitions":{"Logging":)" + c.logging + "}}";
    auto g = load(text);
    ASSERT_TRUE(g) << text << ": " << g.error().Message();
    EXPECT_EQ(g->GetLoggingConfig(), c.want) << text;
  }
}

// ---- Resource defaults -----------------------------------------------------------------------

std::string modelGroup(std::string_view ownerSetting, std::string_view storixZrn = "zrn:zanth:storix:::b/m.tar.gz") {
  // The destination is untidy on purpose: "/models//a/../b/" has to come out as "/models/b".
  // Doubled braces are how fmt writes a single literal brace.
  std::string data = fmt::format(R"("DestinationPath":"/models//a/../b/","StorixZrn":"{}",)"
                                 R"("StorixMetadata":{{"LastModifiedTime":5}})",
                                 storixZrn);
  // An empty setting leaves the key out of the JSON altogether, which is allowed, whereas a
  // setting that lacks its owner is an error.
  if (!ownerSetting.empty()) data += fmt::format(R"(,"OwnerSetting":{})", ownerSetting);
  return fmt::format(R"({{"GroupDefinitions":{{"Resources":{{"Content":[
      {{"Id":"m","Name":"model","Type":"ML_MODEL_STORIX_OBJECT","Data":{{{}}}}}]}}}}}})",
                     data);
}

TEST_F(GroupLoad, AModelWithoutOwnerSettingLandsUnderTheModelDirectory) {
  auto g = load(modelGroup(""));
  ASSERT_TRUE(g) << g.error().Message();
  const auto& r = g->GetResources().at(0);
  const std::string name = r.GetArtifactName().value();
  // Skips the first 64 characters of the name. What follows is the archive's extension, then "::"
  // and the LastModifiedTime of 5.
  EXPECT_EQ(name.substr(64), ".tar.gz::5");
  // Without an owner the model goes below mlmodel; with one it goes below mlmodel_public.
  EXPECT_EQ(r.Data.SourcePath, root_ + "/write/deployment/mlmodel/" + name);
  EXPECT_EQ(r.Data.DestinationPath, "/models/b");
  EXPECT_FALSE(r.Data.OwnerSetting);
}

TEST_F(GroupLoad, AModelOwnedByGroupZeroResolvesWithoutALookup) {
  const std::string text = modelGroup(R"({"GroupOwner":"0","GroupPermission":"ro"})");
  // "0" is a decimal text and is taken as a gid directly. It is the group of root, so the load
  // passes just because root is allowed here.
  auto g = load(text, /*allowRoot=*/true);
  ASSERT_TRUE(g) << g.error().Message();
  const auto& r = g->GetResources().at(0);
  EXPECT_EQ(r.Data.OwnerSetting->ResolvedGid, 0u);
  EXPECT_EQ(r.Data.SourcePath, root_ + "/write/deployment/mlmodel_public/" + r.GetArtifactName().value());
  EXPECT_EQ(fake_->groupCalls, 0);

  // Owned by root while root is not allowed: validation refuses it.
  auto refused = load(text, /*allowRoot=*/false);
  ASSERT_FALSE(refused);
  // The message is searched for the resource's name, which tells the user which entry was refused.
  EXPECT_NE(refused.error().Message().find("Resources: model"), std::string::npos) << refused.error().Message();
}

TEST_F(GroupLoad, AModelOwnerGroupByName) {
  fake_->groups["models"] = 1234;
  // This owner is no number, so it goes through the database once and comes back as 1234.
  auto g = load(modelGroup(R"({"GroupOwner":"models","GroupPermission":"rw"})"));
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->GetResources().at(0).Data.OwnerSetting->ResolvedGid, 1234u);
  EXPECT_EQ(fake_->groupCalls, 1);

  auto unknown = load(modelGroup(R"({"GroupOwner":"nobody-here","GroupPermission":"rw"})"));
  // Unlike a local resource, a model whose owner group cannot be resolved ends the load.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "could not find GID based on group name, groupName: nobody-here: group: unknown group nobody-here");

  // Too large for 32 bits, so it is taken for a name.
  EXPECT_FALSE(load(modelGroup(R"({"GroupOwner":"4294967296","GroupPermission":"rw"})")));
}

TEST_F(GroupLoad, ModelResourceFailures) {
  // The setting is present but names no owner, so there is nothing to resolve.
  auto missingOwner = load(modelGroup(R"({"GroupPermission":"ro"})"));
  ASSERT_FALSE(missingOwner);
  EXPECT_EQ(missingOwner.error().Message(), "missing GroupOwner");

  // The extension itself is checked: .tgz is refused although .tar.gz is accepted.
  auto tgz = load(modelGroup("", "zrn:zanth:storix:::b/m.tgz"));
  ASSERT_FALSE(tgz);
  EXPECT_EQ(tgz.error().Message(),
            "the artifact referenced by the Storix ZRN does not have a supported archive file extension, zrn: "
            "zrn:zanth:storix:::b/m.tgz");
}

TEST_F(GroupLoad, LocalResourceGroupOwners) {
  const std::string owned = root_ + "/owned";
  ASSERT_EQ(::mkdir(owned.c_str(), 0755), 0);
  // Setting a foreign group needs root rights, so this test has to run as root. 44 is a gid that
  // no other case gives, which ties the result to the directory.
  ASSERT_EQ(::chown(owned.c_str(), 0, 44), 0);
  fake_->groups["video"] = 39;
  struct Case {
    std::string groupOwnerSetting;
    std::string path;
    std::string want;
  };
  // AutoAddGroupOwner takes the group of the source path, 44 here, and beats a GroupOwner given
  // beside it. Otherwise a name goes through the fake database, so "video" gives 39, and a decimal
  // text such as "12" is used as it stands. A GroupOwnerId on its own is kept.
  const Case cases[] = {
      {R"({"AutoAddGroupOwner":true})", owned, "44"},
      {R"({"AutoAddGroupOwner":true,"GroupOwner":"video"})", owned, "44"},
      {R"({"GroupOwner":"video"})", owned, "39"},
      {R"({"GroupOwner":"12"})", owned, "12"},
      // Failures leave the given value and the load goes on.
      {R"({"AutoAddGroupOwner":true,"GroupOwnerId":"-1"})", root_ + "/absent", "-1"},
      {R"({"GroupOwner":"no-such-group","GroupOwnerId":"7"})", owned, "7"},
      {R"({"GroupOwnerId":"8"})", owned, "8"},
  };
  for (const auto& c : cases) {
    // Volumes and devices have to follow the same rules, so each case runs for both.
    for (std::string type : {"LOCAL_VOLUME", "LOCAL_DEVICE"}) {
      std::string text = fmt::format(R"({{"GroupDefinitions":{{"Resources":{{"Content":[
          {{"Id":"v","Type":"{}","Data":{{"SourcePath":"{}","GroupOwnerSetting":{}}}}}]}}}}}})",
                                     type, c.path, c.groupOwnerSetting);
      auto g = load(text);
      ASSERT_TRUE(g) << text << ": " << g.error().Message();
      EXPECT_EQ(g->GetResources().at(0).Data.GroupOwnerSetting.GroupOwnerId, c.want) << text;
      EXPECT_EQ(g->GetResources().at(0).Data.SourcePath, c.path);
    }
  }
}

// ---- Groups with a core ----------------------------------------------------------------------

constexpr std::string_view kCore = R"("Cores":[{"ThingZrn":"zrn:zanth:ivrel:us-east-1:150987654321:thing/core"}])";

TEST_F(GroupLoad, AGroupDefaultGivenInTheFileNeedsNoLookup) {
  auto g = load(fmt::format(R"({{{},"GroupDefinitions":{{"Lumos":{{"DefaultConfig":{{"Execution":
      {{"IsolationMode":"NoContainer","RunAs":{{"Uid":1000,"Gid":1000}}}}}}}}}}}})",
                            kCore));
  ASSERT_TRUE(g) << g.error().Message();
  // The fake has no default account in this test, so a lookup would also have failed the load.
  EXPECT_EQ(fake_->uidCalls + fake_->gidCalls, 0);
  const auto& exec = g->GroupDefinitions.Lumos.DefaultConfig.Execution;
  EXPECT_EQ(exec.IsolationMode, model::kNoContainer);
  EXPECT_EQ(exec.RunAs, (model::RunAs{1000, 1000}));
  EXPECT_EQ(GetDefaultGroupLevelUid(*g).value(), 1000u);
  EXPECT_EQ(GetDefaultGroupLevelGid(*g).value(), 1000u);
  // The system functions, with the group's defaults.
  ASSERT_EQ(g->GetLumos().size(), kSystemLumoCount);
  for (size_t i = 0; i < kSystemLumoCount; ++i) {
    const auto& f = g->GetLumos()[i];
    // The system functions follow the table's order, with no user function in front.
    EXPECT_EQ(f.FunctionZrn, SystemLumos()[i].Zrn);
    EXPECT_EQ(f.GetExecution().IsolationMode, model::kNoContainer);
    EXPECT_EQ(f.GetExecution().RunAs, (model::RunAs{1000, 1000}));
  }
}

TEST_F(GroupLoad, TheDefaultUserAndGroupComeFromTheDatabase) {
  fake_->uid = 2000;
  fake_->gid = 3000;
  // fmt turns the outer doubled braces into one pair around kCore, giving an object that holds
  // nothing but the core.
  auto g = load(fmt::format("{{{}}}", kCore));
  ASSERT_TRUE(g) << g.error().Message();
  const auto& exec = g->GroupDefinitions.Lumos.DefaultConfig.Execution;
  // The file names no mode, so the container mode is the default.
  EXPECT_EQ(exec.IsolationMode, model::kFerngateContainer);
  EXPECT_EQ(exec.RunAs, (model::RunAs{2000, 3000}));
  EXPECT_EQ(fake_->uidCalls, 1);
  EXPECT_EQ(fake_->gidCalls, 1);

  // Only the missing half is looked up.
  auto half = load(fmt::format(R"({{{},"GroupDefinitions":{{"Lumos":{{"DefaultConfig":{{"Execution":
      {{"RunAs":{{"Uid":1500}}}}}}}}}}}})",
                               kCore));
  ASSERT_TRUE(half) << half.error().Message();
  // The uid of 1500 comes from the file and the gid of 3000 from the database.
  EXPECT_EQ(half->GroupDefinitions.Lumos.DefaultConfig.Execution.RunAs, (model::RunAs{1500, 3000}));
  // The counters include the first load: the uid is still at one lookup, while the gid has gone
  // from one to two.
  EXPECT_EQ(fake_->uidCalls, 1);
  EXPECT_EQ(fake_->gidCalls, 2);
}

TEST_F(GroupLoad, WithoutTheDefaultAccountAGroupWithACoreCannotLoad) {
  auto g = load(fmt::format("{{{}}}", kCore));
  ASSERT_FALSE(g);
  // The user's error comes first.
  EXPECT_EQ(g.error().Message(), "could not find UID based on user name, userName: fgc_user: user: unknown user fgc_user");
  // With the user now found, the second load gets as far as the group and reports that one.
  fake_->uid = 2000;
  auto noGroup = load(fmt::format("{{{}}}", kCore));
  ASSERT_FALSE(noGroup);
  EXPECT_EQ(noGroup.error().Message(),
            "could not find GID based on group name, groupName: fgc_group: group: unknown group fgc_group");
}

TEST_F(GroupLoad, AGroupWithoutACoreKeepsItsFunctionsAsGiven) {
  // No core is listed, so neither the group defaults nor the system functions are added, and the
  // result holds the one function given.
  auto g = load(R"({"GroupDefinitions":{"Lumos":{"Content":[{
      "FunctionZrn":"zrn:zanth:lumo:us-east-1:150987654321:function:f:1",
      "ArtifactZrn":"zrn:zanth:ferngate:us-east-1:150987654321:/ferngate/groups/g/deployments/d/artifacts/lumo/a",
      "DeploymentConfiguration":{"Priority":1,"Runtime":"python3.8","MemorySize":4096,"Timeout":3,
        "Environment":{"Execution":{"RunAs":{"Uid":1000,"Gid":1000}}}}}]}}})");
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->GetLumos().size(), 1u);
  const auto& f = g->GetLumos()[0];
  // The mode stays at the unset value, because filling in a default is part of the work that a
  // group without a core skips.
  EXPECT_EQ(f.GetExecution().IsolationMode, model::kIsolationDefault);
  EXPECT_FALSE(f.GetEnvironment().Variables);  // no router or shadow variables added
  EXPECT_EQ(g->GroupDefinitions.Lumos.DefaultConfig, model::LumoDefaultConfig{});
  EXPECT_EQ(fake_->uidCalls + fake_->gidCalls, 0);
}

TEST_F(GroupLoad, SystemFunctionFlagsArePassedAsAValue) {
  fake_->uid = 2000;
  fake_->gid = 3000;
  const std::string text = fmt::format("{{{}}}", kCore);

  auto none = load(text, false, WithoutSystemLumos());
  ASSERT_TRUE(none) << none.error().Message();
  // Neither user functions nor system functions are left, so the list is empty although the group
  // has a core.
  EXPECT_TRUE(none->GetLumos().empty());
  // The shared table is untouched by that load.
  EXPECT_EQ(SystemLumosEnabled(), std::vector<bool>(kSystemLumoCount, true));

  LoadOptions noSecrets;
  // The flags follow the rows of the table; the seventh belongs to the secret manager.
  noSecrets.SystemLumosEnabled = std::vector<bool>{true, true, true, true, true, true, false};
  auto six = load(text, false, noSecrets);
  ASSERT_TRUE(six) << six.error().Message();
  ASSERT_EQ(six->GetLumos().size(), 6u);
  for (const auto& f : six->GetLumos()) EXPECT_NE(f.FunctionZrn, kSecretManagerZrn);

  // Without options a load reads the table as it stands.
  SystemLumos()[1].Enabled = false;
  auto fromTable = load(text);
  // Put back right after the load and before any check, since a failing ASSERT leaves the test at
  // once and would keep the spooler off for later tests.
  SystemLumos()[1].Enabled = true;
  ASSERT_TRUE(fromTable) << fromTable.error().Message();
  ASSERT_EQ(fromTable->GetLumos().size(), 6u);
  for (const auto& f : fromTable->GetLumos()) EXPECT_NE(f.FunctionZrn, kCloudSpoolerZrn);
}

// ---- The fallback group ----------------------------------------------------------------------

void expectFallbackGroup(const GroupConfig& g) {
  EXPECT_EQ(g.GetVersion(), "test group version");
  // Both lists must be present and empty; an absent list would fail here.
  EXPECT_TRUE(g.Cores && g.Cores->empty());
  EXPECT_TRUE(g.Devices && g.Devices->empty());
  EXPECT_TRUE(g.IsEmpty());
  EXPECT_TRUE(g.GetLumos().empty());
  EXPECT_TRUE(g.GetResources().empty());
  EXPECT_EQ(g.GetLoggingConfig(),
            (std::vector<LoggingConfigDefinition>{{"FileSystem", "FerngateSystem", LogLevel::Info, 0ns, 131072}}));
}

TEST_F(GroupLoad, TheFallbackGroupLoadsWithNoFunctionAndTheDefaultRuleAtInfoOf131072Bytes) {
  auto g = FallbackGroupConfig(lib_, false, 60);
  ASSERT_TRUE(g) << g.error().Message();
  expectFallbackGroup(*g);
  // The fallback has no core, so it loads even where the default user and group do not exist.
  EXPECT_EQ(fake_->uidCalls + fake_->gidCalls + fake_->groupCalls, 0);
  // The document is exactly the one the start-up writes when no group file exists.
  auto doc = model::FromJson<GroupConfig>(kFallbackGroupJson).value();
  EXPECT_TRUE(doc.GroupDefinitions.Lumos == model::Lumos{});
  EXPECT_EQ(doc.GetLoggingConfig().at(0).Space, 131072);
}

TEST_F(GroupLoad, TheFallbackGroupStandsInForADeployedGroupThatCannotBeLoaded) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  // The cases fail at different stages: reading, the empty check, parsing and validation. The "a
  // directory" case makes a directory at the path where the group file should be.
  const Case cases[] = {
      {"missing", [] {}},
      {"empty", [&] { writeGroupFile(""); }},
      {"a directory", [&] { mkdirs(lib_.GroupConfigFile()); }},
      {"not JSON", [&] { writeGroupFile("{\"Version\":"); }},
      {"invalid", [&] { writeGroupFile(R"({"GroupDefinitions":{"Logging":{"Content":[{"Component":"Lumo"}]}}})"); }},
  };
  for (const auto& c : cases) {
    (void)dir::RemoveTree(root_ + "/write");
    // The write tree was just removed, because a file or directory left by the case before would
    // decide this one.
    c.prepare();
    auto deployed = DeployedGroupConfig(lib_, false, 60);
    EXPECT_FALSE(deployed) << c.name;
    auto fallback = FallbackGroupConfig(lib_, false, 60);
    ASSERT_TRUE(fallback) << c.name << ": " << fallback.error().Message();
    expectFallbackGroup(*fallback);
  }
}

// A stored group refused at start: the fallback keeps the stored group's own local rules, at INFO
// or above, where they read and pass the checks by themselves; otherwise its own rule.
TEST_F(GroupLoad, AFallbackAfterARefusalKeepsTheConfiguredLocalRulesAtInfo) {
  // Refused for its model resource, owned by root while root is not allowed.
  auto refusedWith = [](std::string_view logging) {
    // This text is refused when it is loaded with root not allowed, whatever the logging section
    // says, so the stored logging rules can vary freely.
    std::string text = modelGroup(R"({"GroupOwner":"0","GroupPermission":"ro"})");
    // Cuts the opening {"GroupDefinitions":{ off the model group and writes it again with a
    // Logging section in front, so the text stays one valid object:
    // {"GroupDefinitions":{"Logging":null,"Resources":...
    return R"({"GroupDefinitions":{"Logging":)" + std::string(logging) + "," +
           text.substr(std::string_view(R"({"GroupDefinitions":{)").size());
  };
  const LoggingConfigDefinition fallbackRule = kDefaultRule;
  const struct {
    std::string name;
    std::optional<std::string> file;  // none: no group file
    // DEBUG is raised to INFO while WARN is kept. The given space of 4096 becomes 4096 * 1024 =
    // 4194304 bytes, and the rule without one gets 131072. Cloud rules are dropped, and when none
    // but those exist, or a local rule fails its checks, the fallback's own rule is used.
    std::vector<LoggingConfigDefinition> want;
  } cases[] = {
      {"no group file", std::nullopt, {fallbackRule}},
      {"not JSON", "{\"Version\":", {fallbackRule}},
      {"rules at DEBUG and WARN, one without a space, one for the cloud",
       refusedWith(R"({"Content":[{"Type":"FileSystem","Component":"FerngateSystem","Level":"DEBUG","Space":4096},)"
                   R"({"Type":"ZANTHSkylog","Component":"FerngateSystem","Level":"DEBUG"},)"
                   R"({"Type":"FileSystem","Component":"Lumo","Level":"WARN"}]})"),
       {{"FileSystem", "FerngateSystem", LogLevel::Info, 0ns, 4194304}, {"FileSystem", "Lumo", LogLevel::Warn, 0ns, 131072}}},
      {"no logging section: the default rule of a group", refusedWith("null"), {kDefaultRule}},
      {"only cloud rules", refusedWith(R"({"Content":[{"Type":"ZANTHSkylog","Component":"Lumo","Level":"INFO"}]})"),
       {fallbackRule}},
      {"a local rule the checks refuse (no level)",
       refusedWith(R"({"Content":[{"Type":"FileSystem","Component":"FerngateSystem","Space":4096}]})"), {fallbackRule}},
      {"a local rule the checks refuse (a space and a retention)",
       refusedWith(R"({"Content":[{"Type":"FileSystem","Component":"FerngateSystem","Level":"INFO","Space":4096,)"
                   R"("Retention":"24h"}]})"),
       {fallbackRule}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)dir::RemoveTree(root_ + "/write");
    if (c.file) writeGroupFile(*c.file);
    // Makes sure the stored group really is refused, as the fallback's choice is meant for that
    // situation.
    ASSERT_FALSE(DeployedGroupConfig(lib_, false, 60));
    auto g = FallbackGroupAfterRefusal(lib_, false, 60);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_TRUE(g->GetLumos().empty());
    // The version is that of the fallback document: from the stored group just the logging rules
    // are carried over, not its functions or its version.
    EXPECT_EQ(g->GetVersion(), "test group version");
    EXPECT_EQ(g->GetLoggingConfig(), c.want);
  }
}

// ---- The Linux user and group database --------------------------------------------------------

TEST(LinuxLumoConfiguration, LooksUpUsersAndGroupsByName) {
  // made has to stay in scope, since m is a mere reference to the module it owns.
  auto made = NewLinuxLumoConfigurationModule();
  IPlatLumoConfiguration& m = *made;
  // On Linux root has uid 0, and its group of the same name has gid 0, so no test account is
  // needed.
  EXPECT_EQ(m.ResolveUser("root").value(), 0u);
  EXPECT_EQ(m.ResolveGroup("root").value(), 0u);
  auto user = m.ResolveUser("no-such-user-fg");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Message(),
            "could not find UID based on user name, userName: no-such-user-fg: user: unknown user no-such-user-fg");
  auto group = m.ResolveGroup("no-such-group-fg");
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().Message(),
            "could not find GID based on group name, groupName: no-such-group-fg: group: unknown group no-such-group-fg");
}

TEST(ResolveGid, DecimalTextsAreGidsAndOthersAreNames) {
  // The former module is kept and put back at the end, as the setting is shared by the whole
  // process.
  auto previous = SetPlatLumoConfigurationModule(nullptr);  // the Linux module
  EXPECT_EQ(ResolveGid("0").value(), 0u);
  // The largest 32-bit value is still read as a number; one more, as in the list below, is not.
  EXPECT_EQ(ResolveGid("4294967295").value(), 4294967295u);
  EXPECT_EQ(ResolveGid("root").value(), 0u);
  // None of these is a plain decimal number within 32 bits: one is too large, two have a sign, one
  // starts with a blank and one is empty. They are taken for group names, and the lookup finds no
  // such group.
  for (std::string name : {"4294967296", "-1", "+5", " 5", ""}) EXPECT_FALSE(ResolveGid(name)) << name;
  SetPlatLumoConfigurationModule(previous);
}

}  // namespace
}  // namespace fg::group::config
