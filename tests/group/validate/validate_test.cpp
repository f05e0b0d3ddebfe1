/*
 * Runs whole groups through validation: helpers build a small group that passes, each test changes
 * one thing, and the resulting error text is compared, with an empty string standing for
 * acceptance. The first broken rule decides the message, so the expected texts also fix the order
 * of the rules. The run-as-root rules differ in that they collect every offender into one list.
 * Tests on local resources use real files from the fixture, since access depends on actual owners
 * and modes.
 */
#include "group/validate/validate.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dir/dir_library.h"
#include "group/config/functions_list.h"
#include "group/system/system_lumos.h"
#include "group/files_fixture.h"
#include "support/peer_text.h"

namespace fg::group::validate {
namespace {

using namespace std::chrono_literals;
using validatetest::FilesTest;
using validatetest::kNobody;
using validatetest::kNogroup;

const std::string kHello = "zrn:zanth:lumo:aa-east-1:150987654321:function:Hello:1";
const std::string kArtifact =
    "zrn:zanth:ferngate:aa-east-1:150987654321:/ferngate/groups/g1/deployments/d1/artifacts/lumo/a1";
// Errors found after the ZRN has been accepted carry this prefix; a refused ZRN is reported
// without it, because the value itself is then the thing shown.
const std::string kHelloInvalid = "lumo definition is invalid, functionZrn: " + kHello + ": ";

// The baseline that has to pass every rule: a container with enough memory, a known encoding, and
// a user and group other than root. If it broke a rule of its own, the tables below would report
// that rule instead of the one under test.
model::LumoDefinition userLumo() {
  model::LumoDefinition d;
  d.FunctionZrn = kHello;
  d.ArtifactZrn = kArtifact;
  auto& c = d.FunctionDeploymentConfiguration;
  c.Priority = 1;
  c.Runtime = "python3.7";
  c.Timeout = 3;
  c.MemorySize = 16384;
  c.EncodingType = "json";
  c.Environment.Execution = {model::kFerngateContainer, {kNobody, kNogroup}};
  return d;
}

// Leaves the artifact, memory size and encoding unset, which validation accepts at priority 0.
// Only the ZRN varies, so the tests on directory names can blame it alone.
model::LumoDefinition systemLumo(std::string zrn) {
  model::LumoDefinition d;
  d.FunctionZrn = std::move(zrn);
  auto& c = d.FunctionDeploymentConfiguration;
  c.Priority = 0;
  c.Pinned = true;
  c.Runtime = "BYOR";
  c.Timeout = 3;
  c.Environment.Execution = {model::kFerngateContainer, {kNobody, kNogroup}};
  return d;
}

model::ResourceDefinition resource(std::string id, std::string_view type) {
  model::ResourceDefinition r;
  r.Id = std::move(id);
  r.Type = std::string(type);
  return r;
}

// An empty group owner leaves the run-as group as the only one; a number adds that group to those
// that access is checked with.
model::ResourceDefinition localResource(std::string id, std::string_view type, std::string path,
                                        std::string groupOwnerId = "") {
  auto r = resource(std::move(id), type);
  r.Data.SourcePath = std::move(path);
  r.Data.GroupOwnerSetting.GroupOwnerId = std::move(groupOwnerId);
  return r;
}

// An absent owner setting is different from one with empty fields: without it the policy must name
// a permission, while with it the group permission and owner are checked as well.
model::ResourceDefinition modelResource(std::string id, std::optional<model::MLModelOwnerSetting> owner) {
  auto r = resource(std::move(id), model::kMLModelStorixObject);
  r.Data.StorixZrn = "zrn:zanth:storix:::bucket/model.zip";
  r.Data.OwnerSetting = std::move(owner);
  return r;
}

model::LoggingConfigDefinition rule(std::string type, std::string component, model::LogLevel level,
                                    std::chrono::nanoseconds retention = 0ns, int64_t space = 0) {
  return {std::move(type), std::move(component), level, retention, space};
}

model::GroupConfig group(std::vector<model::LumoDefinition> lumos, std::vector<model::ResourceDefinition> resources = {},
                         std::vector<model::LoggingConfigDefinition> logging = {}) {
  model::GroupConfig g;
  // The group has a core whose thing is named "core". That makes a missing run-as user or group an
  // error, and reserves that thing's names in the shadow sync; a test for a group where nothing
  // runs has to clear this field.
  g.Cores = std::vector<model::Core>{{"zrn:zanth:ivrel:aa-east-1:150987654321:thing/core", ""}};
  g.GroupDefinitions.Lumos.Content = std::move(lumos);
  g.GroupDefinitions.Resources.Content = std::move(resources);
  g.GroupDefinitions.LoggingConfig.Content = std::move(logging);
  return g;
}

// Turns the result into text so that success and failure fit in one table column. No configured
// core is passed, so only the cores named in the group count, and root is refused unless a test
// asks for it.
std::string validate(const model::GroupConfig& g, bool allowRoot = false) {
  auto st = New(g)->Validate(allowRoot);
  return st ? "" : st.error().Message();
}

model::LumoDefinition withPolicy(model::LumoDefinition l, std::string resourceId, std::string permission) {
  auto& p = l.FunctionDeploymentConfiguration.Environment.ResourceAccessPolicies;
  // Created only when absent: emplacing over an existing list would drop the policies added
  // earlier, and calls are nested to give one function several. The function is taken by value, so
  // the caller's copy keeps its own policies.
  if (!p) p.emplace();
  p->push_back({std::move(resourceId), std::move(permission)});
  return l;
}

TEST(ValidationError, ReadsValueThenField) {
  EXPECT_EQ(validationError("Timeout", 0).Message(), "[0] is invalid [Timeout]");
  auto e = validationError("Runtime", "");
  EXPECT_EQ(e.Message(), "[] is invalid [Runtime]");
  EXPECT_TRUE(e.Is(kValidationError));
  // The payload carries the bare field name, so a caller can tell which field failed without
  // parsing the message.
  EXPECT_EQ(e.Payload(kValidationError), "Runtime");
}

TEST(Validate, LoggingRules) {
  struct Case {
    std::string name;
    model::LoggingConfigDefinition r;
    std::string error;
  };
  // Zero stands for "not set" in both retention and space, so a file system rule with 0ns and
  // 131072 passes, while 1h with 1024 has both and is refused. Skylog takes neither, and giving
  // just one of them is enough for a refusal.
  const std::vector<Case> cases = {
      {"file system with space", rule("FileSystem", "Lumo", model::LogLevel::Info, 0ns, 131072), ""},
      {"file system with retention", rule("FileSystem", "Lumo", model::LogLevel::Info, 24h), ""},
      {"skylog plain", rule("ZANTHSkylog", "FerngateSystem", model::LogLevel::Debug), ""},
      {"no component", rule("FileSystem", "", model::LogLevel::Info), "'Component' is required in LoggingConfigDefinition"},
      {"no level", rule("FileSystem", "Lumo", model::LogLevel::NotSet), "'Level' is required in LoggingConfigDefinition"},
      {"file system with both", rule("FileSystem", "Lumo", model::LogLevel::Info, 1h, 1024),
       "only one of 'Retention', 'Space' can exist in LoggingConfigDefinition"},
      {"skylog with space", rule("ZANTHSkylog", "Lumo", model::LogLevel::Info, 0ns, 1024),
       "'Retention' or 'Space' is not applicable when logging to ZANTH Skylog in LoggingConfigDefinition"},
      {"skylog with retention", rule("ZANTHSkylog", "Lumo", model::LogLevel::Info, 1h),
       "'Retention' or 'Space' is not applicable when logging to ZANTH Skylog in LoggingConfigDefinition"},
      {"no type", rule("", "Lumo", model::LogLevel::Info), "'Type' is required in LoggingConfigDefinition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate(group({userLumo()}, {}, {c.r})), c.error);
  }
  // Logging rules come before the functions.
  auto bad = userLumo();
  // The function is now broken too, so the message shows which check ran first.
  bad.FunctionDeploymentConfiguration.Timeout = 0;
  EXPECT_EQ(validate(group({bad}, {}, {rule("", "Lumo", model::LogLevel::Info)})),
            "'Type' is required in LoggingConfigDefinition");
}

TEST(Validate, FunctionRules) {
  struct Case {
    std::string name;
    std::function<void(model::LumoDefinition&)> change;
    std::string error;
  };
  // The return type must be a reference; plain auto would hand back a copy and the edits made
  // through it would be lost.
  auto cfg = [](model::LumoDefinition& l) -> auto& { return l.FunctionDeploymentConfiguration; };
  // Each entry edits a fresh copy of the baseline. The ZRN may end in a version, an alias such as
  // $LATEST, or nothing, and may name another partition. A trailing newline must not slip past the
  // pattern, and it shows as the two characters \n in the message. The executable runtime refuses
  // the baseline's json but takes binary.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"version alias", [](auto& l) { l.FunctionZrn = "zrn:zanth:lumo:aa-east-1:150987654321:function:Hello:$LATEST"; }, ""},
      {"partition and no version", [](auto& l) { l.FunctionZrn = "zrn:zanth-cn:lumo:aa-east-1:150987654321:function:he_l-lo"; }, ""},
      {"bad name", [](auto& l) { l.FunctionZrn = "zrn:zanth:lumo:aa-east-1:1:function:he.llo"; },
       "lumo definition is invalid: [zrn:zanth:lumo:aa-east-1:1:function:he.llo] is invalid [FunctionZrn]"},
      {"trailing line", [](auto& l) { l.FunctionZrn = kHello + "\n"; },
       "lumo definition is invalid: [" + kHello + "\\n] is invalid [FunctionZrn]"},
      {"bad artifact", [](auto& l) { l.ArtifactZrn = "zrn:other"; }, kHelloInvalid + "[zrn:other] is invalid [ArtifactZrn]"},
      {"priority 3", [&](auto& l) { cfg(l).Priority = 3; }, kHelloInvalid + "[3] is invalid [Priority]"},
      {"priority -1", [&](auto& l) { cfg(l).Priority = -1; }, kHelloInvalid + "[-1] is invalid [Priority]"},
      {"no runtime", [&](auto& l) { cfg(l).Runtime = ""; }, kHelloInvalid + "[] is invalid [Runtime]"},
      {"executable with json", [&](auto& l) { cfg(l).Runtime = "executable"; },
       kHelloInvalid + "[json] is invalid [EncodingType]"},
      {"executable with binary", [&](auto& l) { cfg(l).Runtime = "executable"; cfg(l).EncodingType = "binary"; }, ""},
      {"small container", [&](auto& l) { cfg(l).MemorySize = 1024; }, kHelloInvalid + "[1024] is invalid [MemorySize]"},
      {"small container by default mode", [&](auto& l) {
         // The default mode is held to the same memory floor as an explicit container, so 2047 is
         // refused here.
         cfg(l).MemorySize = 2047;
         cfg(l).Environment.Execution.IsolationMode = model::kIsolationDefault;
       }, kHelloInvalid + "[2047] is invalid [MemorySize]"},
      {"small plain process", [&](auto& l) {
         // The same 1024 that a container is refused for passes here, since the floor applies to
         // containers only.
         cfg(l).MemorySize = 1024;
         cfg(l).Environment.Execution.IsolationMode = model::kNoContainer;
       }, ""},
      {"timeout 0", [&](auto& l) { cfg(l).Timeout = 0; }, kHelloInvalid + "[0] is invalid [Timeout]"},
      {"encoding xml", [&](auto& l) { cfg(l).EncodingType = "xml"; }, kHelloInvalid + "[xml] is invalid [EncodingType]"},
      {"no encoding", [&](auto& l) { cfg(l).EncodingType = ""; }, ""},
      {"no gid", [&](auto& l) { cfg(l).Environment.Execution.RunAs.Gid.reset(); },
       kHelloInvalid + "[<nil>] is invalid [RunAs.Gid]"},
      {"no uid", [&](auto& l) { cfg(l).Environment.Execution.RunAs.Uid.reset(); },
       kHelloInvalid + "[<nil>] is invalid [RunAs.Uid]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew each round, so one case's change cannot leak into the next.
    auto l = userLumo();
    c.change(l);
    EXPECT_EQ(validate(group({l})), c.error);
  }
}

TEST(Validate, SystemFunctionRules) {
  // Priority 0 skips the name patterns and the memory floor, but not the timeout.
  auto odd = systemLumo("whatever:goes");
  EXPECT_EQ(validate(group({odd})), "");
  odd.FunctionDeploymentConfiguration.Timeout = 0;
  EXPECT_EQ(validate(group({odd})), "lumo definition is invalid, functionZrn: whatever:goes: [0] is invalid [Timeout]");
}

// A function's directory is named after its ZRN (":" becoming "."), and must stay one path
// component whatever the priority.
TEST(Validate, FunctionDirectoryNameIsOneComponent) {
  // After the renaming, "::" and ":." both become "..", which would climb out of the parent
  // directory, and ":" becomes ".", the parent directory itself. An empty ZRN gives no name, and a
  // slash would split the name into several components.
  for (const std::string zrn : {"", ".", "..", ":", "::", ":.", "a/b", "zrn:zanth:lumo:::function:../../x", "/"}) {
    SCOPED_TRACE(zrn);
    EXPECT_EQ(validate(group({systemLumo(zrn)})), "lumo definition is invalid: [" + zrn + "] is invalid [FunctionZrn]");
  }
  // Dots are refused only when they make up the whole of "." or "..": ":::" becomes "...", which
  // is an ordinary file name, and "a..b" is one too.
  for (const std::string zrn : {"...", "a..b", ":::", "zrn:zanth:lumo:::function:FGRouter"}) {
    SCOPED_TRACE(zrn);
    EXPECT_EQ(validate(group({systemLumo(zrn)})), "");
  }
}

TEST_F(FilesTest, LocalResourceAccess) {
  // The functions run as user and group 65534. The private file belongs to user 1 with mode 0400,
  // so neither its owner nor its group matches; the file of mode 0060 can be opened only through
  // group 4242; the file of mode 0004 is owned by the run-as user but readable only through the
  // bits for others.
  const std::string vol = directory("vol", kNobody, kNogroup, 0750);
  const std::string priv = file("private", 1, 1, 0400);
  const std::string othersRead = file("others", kNobody, kNogroup, 0004);
  const std::string groupRw = file("grouprw", 1, 4242, 0060);
  const std::string plain = file("plain", kNobody, kNogroup, 0666);
  const std::string procLink = symlink("proclink", "/proc/sys");
  const std::string missing = root() + "/missing";
  const std::string policyInvalid = "resource access policy is invalid, functionZrn: " + kHello + ", resource: ";

  struct Case {
    std::string name;
    model::ResourceDefinition r;
    std::string permission;
    std::string error;
  };
  // A group owner of "4242" opens the 0060 file, while "-1" adds no group, so the refusal lists
  // 65534 alone. 4294967296 is one more than a 32-bit id can hold and must be refused, not wrapped
  // to 0, which is root. The rule for /proc looks at where the path leads, so extra slashes, dots
  // or a link do not get round it, but the message keeps the spelling that was given.
  const std::vector<Case> cases = {
      {"own directory rw", localResource("r", model::kLocalVolume, vol), "rw", ""},
      {"owner without bits, others may read", localResource("r", model::kLocalVolume, othersRead), "ro", ""},
      {"private file of another user", localResource("r", model::kLocalVolume, priv), "ro",
       policyInvalid + priv + ": user or group doesn't have permission on the file, userId: 65534, userGroupId: [65534], "
                              "access: ro, filePath: " + priv},
      {"through the resource's group owner", localResource("r", model::kLocalVolume, groupRw, "4242"), "rw", ""},
      {"group owner none", localResource("r", model::kLocalVolume, groupRw, "-1"), "rw",
       policyInvalid + groupRw + ": user or group doesn't have permission on the file, userId: 65534, userGroupId: "
                                 "[65534], access: rw, filePath: " + groupRw},
      {"group owner not a number", localResource("r", model::kLocalVolume, groupRw, "staff"), "rw",
       "could not get resource group owner, resourceId: " + groupRw + ", invalid groupOwner: staff: \"staff\" "
       "is not an integer"},
      {"group owner beyond 32 bits", localResource("r", model::kLocalVolume, groupRw, "4294967296"), "rw",
       "could not get resource group owner, resourceId: " + groupRw +
           ", invalid groupOwner: 4294967296: \"4294967296\" is out of range"},
      {"device", localResource("r", model::kLocalDevice, "/dev/null"), "rw", ""},
      {"device that is a file", localResource("r", model::kLocalDevice, plain), "rw",
       policyInvalid + plain + ": the specified device is not a valid device file, path: " + plain},
      {"volume that is a device", localResource("r", model::kLocalVolume, "/dev/null"), "ro",
       policyInvalid + "/dev/null: the specified volume is not a valid directory nor regular file, path: /dev/null"},
      {"missing path", localResource("r", model::kLocalVolume, missing), "ro",
       policyInvalid + missing + ": file doesn't exist, path: " + missing},
      {"write only", localResource("r", model::kLocalVolume, plain), "wo",
       policyInvalid + plain + ": [wo] is invalid [Resource Access]"},
      {"proc read", localResource("r", model::kLocalVolume, "/proc/sys"), "ro", ""},
      {"proc write", localResource("r", model::kLocalVolume, "/proc/sys"), "rw",
       policyInvalid + "/proc/sys: [rw] is invalid [/proc/sys's permission]"},
      {"proc itself", localResource("r", model::kLocalVolume, "/proc"), "rw",
       policyInvalid + "/proc: [rw] is invalid [/proc's permission]"},
      {"proc by another spelling", localResource("r", model::kLocalVolume, "//proc/./sys"), "rw",
       policyInvalid + "//proc/./sys: [rw] is invalid [//proc/./sys's permission]"},
      {"proc through a link", localResource("r", model::kLocalVolume, procLink), "rw",
       policyInvalid + procLink + ": [rw] is invalid [" + procLink + "'s permission]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The policy and the resource meet through the id "r"; without a policy naming it, a local
    // resource's files are not checked.
    EXPECT_EQ(validate(group({withPolicy(userLumo(), "r", c.permission)}, {c.r})), c.error);
  }

  // The group-owner list: run-as gid first, duplicates once.
  auto two = withPolicy(withPolicy(userLumo(), "a", "ro"), "b", "ro");
  // Only a refusal prints the list, so resource b points at a file that none of its ids can read.
  // The 65534 from resource a equals the run-as group and adds nothing, while 77 is appended,
  // giving [65534 77].
  const std::string privA = file("privA", 1, 1, 0400);
  EXPECT_EQ(validate(group({two}, {localResource("a", model::kLocalVolume, vol, "65534"),
                                   localResource("b", model::kLocalVolume, privA, "77")})),
            policyInvalid + privA + ": user or group doesn't have permission on the file, userId: 65534, userGroupId: "
                                    "[65534 77], access: ro, filePath: " + privA);
}

// A function without a user or group: refused in a group with a core (loading fills them there,
// so it is a broken group), checked without a user in a group without one, where nothing runs.
TEST_F(FilesTest, AFunctionWithoutRunAsStopsOnlyAGroupWithACore) {
  const std::string priv = file("private", 1, 1, 0400);
  auto withoutUid = userLumo();
  withoutUid.FunctionDeploymentConfiguration.Environment.Execution.RunAs.Uid.reset();
  auto withoutGid = userLumo();
  withoutGid.FunctionDeploymentConfiguration.Environment.Execution.RunAs.Gid.reset();
  // With both missing the expected message names the group, so the group is checked before the
  // user.
  auto withoutBoth = withPolicy(userLumo(), "r", "ro");
  withoutBoth.FunctionDeploymentConfiguration.Environment.Execution.RunAs = {};
  // Starts from the function that already has policy "r", so it holds both policies. The private
  // file raises no error without a user, and the message is then about /proc.
  auto withoutBothWritingProc = withPolicy(withoutBoth, "p", "rw");

  struct Case {
    std::string name;
    model::LumoDefinition lumo;
    std::string withCore, withoutCore;
  };
  const std::vector<Case> cases = {
      {"no uid", withoutUid, kHelloInvalid + "[<nil>] is invalid [RunAs.Uid]", ""},
      {"no gid", withoutGid, kHelloInvalid + "[<nil>] is invalid [RunAs.Gid]", ""},
      {"neither, reading a private file", withoutBoth, kHelloInvalid + "[<nil>] is invalid [RunAs.Gid]", ""},
      // The rules that need no user still hold.
      {"neither, writing into /proc", withoutBothWritingProc, kHelloInvalid + "[<nil>] is invalid [RunAs.Gid]",
       "resource access policy is invalid, functionZrn: " + kHello + ", resource: /proc/sys: [rw] is invalid "
       "[/proc/sys's permission]"},
  };
  // Both resources are present in every case, but only those a policy names are looked at, which
  // is why the first two cases pass once the core is gone.
  const std::vector<model::ResourceDefinition> resources = {localResource("r", model::kLocalVolume, priv),
                                                            localResource("p", model::kLocalVolume, "/proc/sys")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = group({c.lumo}, resources);
    EXPECT_EQ(validate(g), c.withCore);
    // The same group is validated a second time without its cores, so any difference between the
    // two results comes from that field alone.
    g.Cores.reset();
    EXPECT_EQ(validate(g), c.withoutCore);
  }
}

TEST(Validate, UnknownResourceInAPolicy) {
  auto msg = validate(group({withPolicy(userLumo(), "nope", "ro")}, {resource("s", model::kSecretkeepSecret)}));
  // Only the beginning is compared, since the rest lists the resources of the group in a form this
  // test does not fix.
  EXPECT_TRUE(msg.starts_with("the resource doesn't exist, id: nope, resources: ")) << msg;
}

TEST(Validate, ObjectStorageAndSecretAccess) {
  const std::string policyInvalid = "resource access policy is invalid, functionZrn: " + kHello + ", resource: ";
  const std::string zrn = "zrn:zanth:storix:::bucket/model.zip";
  using Owner = model::MLModelOwnerSetting;
  struct Case {
    std::string name;
    model::ResourceDefinition r;
    std::string permission;
    std::string error;
  };
  auto secret = resource("r", model::kSecretkeepSecret);
  // Errors about a secret name it by this ZRN, errors about a model by its storage ZRN, and an
  // unknown type, which has neither to show, by its id.
  secret.Data.ZRN = "zrn:zanth:secretkeep:aa-east-1:150987654321:secret:s";
  // Without an owner setting the policy itself must give a permission. With one, an empty
  // permission is accepted, but "wo" is not, and the owner setting must hold both a group
  // permission of a known kind and an owner. A secret can only be read.
  const std::vector<Case> cases = {
      {"model ro", modelResource("r", std::nullopt), "ro", ""},
      {"model without permission", modelResource("r", std::nullopt), "", policyInvalid + zrn + ": [] is invalid [Resource Access]"},
      {"owned model without permission", modelResource("r", Owner{"1000", "rw", 1000u}), "", ""},
      {"owned model with wo", modelResource("r", Owner{"1000", "rw", 1000u}), "wo",
       policyInvalid + zrn + ": [wo] is invalid [Resource Access]"},
      {"owned model without group permission", modelResource("r", Owner{"1000", std::nullopt, 1000u}), "ro",
       policyInvalid + zrn + ": [nil] is invalid [Resource GroupPermission]"},
      {"owned model with bad group permission", modelResource("r", Owner{"1000", "rx", 1000u}), "ro",
       policyInvalid + zrn + ": [rx] is invalid [Resource GroupPermission]"},
      {"owned model without owner", modelResource("r", Owner{std::nullopt, "ro", std::nullopt}), "ro",
       policyInvalid + zrn + ": [nil] is invalid [Resource GroupOwner]"},
      {"secret ro", secret, "ro", ""},
      {"secret rw", secret, "rw", policyInvalid + secret.Data.ZRN + ": [rw] is invalid [Resource Access]"},
      {"unknown type", resource("r", "BOGUS"), "ro", policyInvalid + "r: [BOGUS] is invalid [Resource type]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate(group({withPolicy(userLumo(), "r", c.permission)}, {c.r})), c.error);
  }
}

// No policy names these resources, so their own rules answer. The same unknown type, or the same
// missing group permission, gives a different text when a policy refers to it, because the policy
// check comes first.
TEST(Validate, ResourceRules) {
  using Owner = model::MLModelOwnerSetting;
  EXPECT_EQ(validate(group({userLumo()}, {resource("x", "BOGUS")})),
            "resource is invalid, id: x: [BOGUS] is invalid [Resource Type]");
  EXPECT_EQ(validate(group({userLumo()}, {modelResource("m", Owner{"1000", std::nullopt, 1000u})})),
            "[<nil>] is invalid [Resource Access]");
  EXPECT_EQ(validate(group({userLumo()}, {modelResource("m", Owner{"1000", "x", 1000u})})),
            "[x] is invalid [Resource Access]");
  // The archive type takes the same owner setting as a model, and a secret without a ZRN passes as
  // long as no policy uses it.
  auto archive = modelResource("m", Owner{"1000", "rw", 1000u});
  archive.Type = std::string(model::kStorixObjectGenericArchive);
  EXPECT_EQ(validate(group({userLumo()}, {archive, resource("s", model::kSecretkeepSecret)})), "");
}

// Everything up to the list; the tests append the offending ZRNs, joined by a comma and a space.
const std::string kRootLumos =
    "lumo(s) are configured to run as root while Ferngate is not configured to run lumos with root permissions.Either "
    "change the value of allowFunctionsToRunAsRoot in ferngate_root/config/config.json to \u201cyes\u201d or change the "
    "Lumo functions to run as another user/group, ZRNs: ";

// The shadow sync names each listed thing to the cloud, which holds a thing name to 128 bytes of
// its own characters: a ZRN that gives none is refused whole, at any length.
TEST(Validate, AShadowSyncThingIsOneTheCloudCanHold) {
  const std::string zrn = "zrn:zanth:ivrel:aa-east-1:150987654321:thing/";
  const std::string refused =
      "shadow sync definition is invalid, it takes a thing's ZRN whose name is 1 to 128 bytes of letters, digits, "
      "':', '_' and '-': ";
  struct Case {
    std::string name;
    std::string thingZrn;
    bool valid;
  };
  // The bound is on the name and not on the whole ZRN: 128 bytes pass and 129 do not. The trailing
  // newline is listed because a pattern that accepts one before the end would let it through.
  const std::vector<Case> cases = {
      {"a name of 128 bytes", zrn + std::string(128, 'n'), true},
      {"a partition and every character", "zrn:zanth-cn:ivrel:cn-north-1:1:thing/aZ09:_-", true},
      {"a name of 129 bytes", zrn + std::string(129, 'n'), false},
      {"a name of 30,000 bytes", zrn + std::string(30000, 'n'), false},
      {"a dot in the name", zrn + "a.b", false},
      {"a slash in the name", zrn + "a/b", false},
      {"no name", zrn, false},
      {"a line after the name", zrn + "lamp\n", false},
      {"another kind of ZRN", "zrn:zanth:ivrel:aa-east-1:150987654321:policy/lamp", false},
      {"no ZRN", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = group({userLumo()});
    // A valid thing comes first, so the check has to go on past it to reach the one under test.
    g.GroupDefinitions.ShadowSync.Content =
        std::vector<model::ShadowDefinition>{{zrn + "lamp"}, {c.thingZrn}};
    const std::string error = validate(g);
    if (c.valid) {
      EXPECT_EQ(error, "");
    } else {
      // The expected text is built with the same helper, so the newline is escaped and the name of
      // 30,000 bytes is cut just as in the real message.
      EXPECT_EQ(error, refused + validationError("ThingZrn", c.thingZrn).Message());
    }
  }
}

// A function may change any local shadow through the shadow service, and the sync carries the
// change of a listed thing to the cloud: none of the core's own cloud things may be listed, be the
// core the configured one or one the group names.
TEST(Validate, AShadowSyncThingIsNoneOfTheCoresOwn) {
  const std::string zrn = "zrn:zanth:ivrel:aa-east-1:150987654321:thing/";
  // Differs from the core named in the group, which is "core", so the cases can tell which of the
  // two a refusal comes from.
  const std::string configured = "zrn:zanth:ivrel:aa-east-1:150987654321:thing/device-core";
  const std::string refused =
      "shadow sync definition is invalid, it names one of the core's own cloud things (the core thing, its "
      "deployment, telemetry and certificate shadows), which functions may not change: ";
  struct Case {
    std::string thing;
    bool valid;
  };
  // Names are compared whole: "core-fda" is refused, while "core-fda-", "xcore-fda" and "cor" only
  // resemble it and pass. A suffix outside the reserved set, such as "-fdb", passes as well.
  const std::vector<Case> cases = {
      {"core", false},           {"core-fda", false},         {"core-fcf", false},
      {"core-fts", false},       {"core-fci", false},         {"core-certwell", false},
      {"device-core", false},    {"device-core-fda", false},  {"device-core-fcf", false},
      {"device-core-fts", false}, {"device-core-certwell", false},
      {"core-fdb", true},        {"core-", true},             {"cor", true},
      {"xcore-fda", true},       {"core-fda-", true},         {"device-core-fcfx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thing);
    auto g = group({userLumo()});
    g.GroupDefinitions.ShadowSync.Content = std::vector<model::ShadowDefinition>{{zrn + "lamp"}, {zrn + c.thing}};
    // Both cores count at once here, the configured one and the group's own, so things of either
    // are refused.
    auto st = New(g, configured)->Validate(false);
    if (c.valid) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), refused + validationError("ThingZrn", zrn + c.thing).Message());
    }
  }
  // Without a configured core, the group's own cores still count.
  auto g = group({userLumo()});
  g.GroupDefinitions.ShadowSync.Content = std::vector<model::ShadowDefinition>{{zrn + "core-fda"}};
  EXPECT_NE(validate(g), "");
  // With no configured core, nothing ties "device-core" to this group, so the name that was
  // refused above is now an ordinary thing.
  g.GroupDefinitions.ShadowSync.Content = std::vector<model::ShadowDefinition>{{zrn + "device-core-fda"}};
  EXPECT_EQ(validate(g), "");
}

TEST(Validate, RunAsRootNeedsTheSwitch) {
  auto rootUser = userLumo();
  // One function has user 0 and the other group 0, as either is enough to count as root. The
  // function between them runs as 65534 and must not appear in the list, which otherwise follows
  // the order of the group.
  rootUser.FunctionDeploymentConfiguration.Environment.Execution.RunAs.Uid = 0;
  auto rootGroup = systemLumo(std::string(system::kShadowServiceZrn));
  rootGroup.FunctionDeploymentConfiguration.Environment.Execution.RunAs.Gid = 0;
  const auto g = group({rootUser, systemLumo(std::string(system::kCredbrokerZrn)), rootGroup});
  EXPECT_EQ(validate(g), kRootLumos + kHello + ", zrn:zanth:lumo:::function:FGShadowService");
  EXPECT_EQ(validate(g, true), "");
}

// With the group's default user root, every function that takes the default is listed, the
// system functions included.
TEST(Validate, DefaultRootUserListsEveryFunctionTakingIt) {
  auto lib = dir::NewDirLibrary("/opt/fg/a/b/core");
  lib.SetWriteDir("/var/fg");
  auto own = userLumo();
  auto takesDefault = userLumo();
  takesDefault.FunctionZrn = "zrn:zanth:lumo:aa-east-1:150987654321:function:Other";
  // Clearing the run-as setting is what makes the function take the group's default; the other one
  // keeps its own 65534 and so stays off the list.
  takesDefault.FunctionDeploymentConfiguration.Environment.Execution.RunAs = {};
  // The two zeros are the default user and group. The flags enable all seven built-in functions,
  // one flag for each record of the table.
  auto list = config::setupLumos({own, takesDefault}, model::kFerngateContainer, 0, 0, lib, 60,
                                  std::vector<bool>(7, true));
  ASSERT_TRUE(list) << list.error().Message();
  std::string want = kRootLumos + takesDefault.FunctionZrn;
  // The built-in functions follow the user's own in table order, so the expected list can be built
  // from the table itself.
  for (const auto& rec : system::SystemLumos()) want += ", " + rec.Zrn;
  const auto g = group(*list);
  EXPECT_EQ(validate(g), want);
  EXPECT_EQ(validate(g, true), "");
}

TEST(Validate, ModelOwnedByRootNeedsTheSwitch) {
  using Owner = model::MLModelOwnerSetting;
  // Owners written as "0" and as "root" both carry the id 0 and are both listed. A resource is
  // shown by its name when it has one and by its storage ZRN otherwise, and the one owned by group
  // 1000 is left out.
  auto named = modelResource("m1", Owner{"0", "ro", 0u});
  named.Name = "my model";
  auto unnamed = modelResource("m2", Owner{"root", "rw", 0u});
  const auto g = group({userLumo()}, {named, modelResource("m3", Owner{"1000", "ro", 1000u}), unnamed});
  EXPECT_EQ(validate(g),
            "ML resources(s) are configured to owned by root group while Ferngate is not configured to run lumos with "
            "root permissions.Either change the value of allowFunctionsToRunAsRoot in ferngate_root/config/config.json "
            "to \u201cyes\u201d or change the Resources group owner to other than root, Resources: my model, "
            "zrn:zanth:storix:::bucket/model.zip");
  EXPECT_EQ(validate(g, true), "");
}

// The cloud chooses every value of a deployed group: one that a rule refuses shows in the error
// (which goes to the log and into the deployment's status report) escaped and cut, whatever field
// it came in.
TEST(Validate, AHostileValueOfTheGroupShowsEscapedAndCut) {
  using Owner = model::MLModelOwnerSetting;
  constexpr std::size_t kMaxErrorText = 8 * 1024;
  const std::string missingDir = "/nonexistent-directory/";
  struct Case {
    std::string name;
    std::function<model::GroupConfig(const std::string&)> group;
  };
  // Each builder puts the given text into one field and arranges the rest so that some rule
  // refuses the group and quotes it. A new field that can reach an error message needs an entry
  // here.
  const std::vector<Case> cases = {
      {"a function's ZRN", [](const std::string& v) {
         auto l = userLumo();
         l.FunctionZrn = kHello + v;
         return group({l});
       }},
      {"a system function's ZRN", [](const std::string& v) {
         auto l = systemLumo("zrn" + v);
         // A ZRN at priority 0 is not held to the name pattern, so a zero timeout makes sure there
         // is an error that quotes it.
         l.FunctionDeploymentConfiguration.Timeout = 0;
         return group({l});
       }},
      {"a function's artifact ZRN", [](const std::string& v) {
         auto l = userLumo();
         l.ArtifactZrn = v;
         return group({l});
       }},
      {"an encoding type", [](const std::string& v) {
         auto l = userLumo();
         l.FunctionDeploymentConfiguration.EncodingType = v;
         return group({l});
       }},
      {"a resource's id and type", [](const std::string& v) { return group({userLumo()}, {resource(v, v)}); }},
      {"a policy's resource id", [](const std::string& v) {
         // The resource's id gets an extra "x", so the policy's id never matches, and the message
         // quotes the text twice: as the id sought and in the list of resources.
         return group({withPolicy(userLumo(), v, "ro")}, {resource(v + "x", model::kSecretkeepSecret)});
       }},
      {"a policy's permission", [](const std::string& v) {
         return group({withPolicy(userLumo(), "r", v)}, {localResource("r", model::kLocalDevice, "/dev/null")});
       }},
      {"a local resource's path", [&](const std::string& v) {
         // The parent directory is not there, so the path fails whatever the text after it is.
         return group({withPolicy(userLumo(), "r", "ro")}, {localResource("r", model::kLocalVolume, missingDir + v)});
       }},
      {"a resource's group owner", [](const std::string& v) {
         return group({withPolicy(userLumo(), "r", "ro")}, {localResource("r", model::kLocalDevice, "/dev/null", v)});
       }},
      {"a model's group permission", [](const std::string& v) {
         return group({userLumo()}, {modelResource("m", Owner{"1000", v, 1000u})});
       }},
      {"a root-owned model's name and ZRN", [](const std::string& v) {
         // Gives the text once as a name and once as a ZRN, since the root-owner message shows one
         // or the other for each resource.
         auto named = modelResource("m1", Owner{"0", "ro", 0u});
         named.Name = v;
         auto unnamed = modelResource("m2", Owner{"0", "ro", 0u});
         unnamed.Data.StorixZrn = v;
         return group({userLumo()}, {named, unnamed});
       }},
      {"a shadow-sync thing's ZRN", [](const std::string& v) {
         auto g = group({userLumo()});
         g.GroupDefinitions.ShadowSync.Content = std::vector<model::ShadowDefinition>{{"zrn:zanth:ivrel:a:1:thing/" + v}};
         return g;
       }},
      {"a system function's ZRN running as root", [](const std::string& v) {
         auto l = systemLumo("zrn" + v);
         l.FunctionDeploymentConfiguration.Environment.Execution.RunAs.Uid = 0;
         return group({l});
       }},
  };
  for (const auto& c : cases) {
    for (const auto& hostile : fg::testing::HostileTexts()) {
      SCOPED_TRACE(c.name + ", " + hostile.name);
      auto st = New(c.group(hostile.text))->Validate(false);
      // Fatal, because reading the error of a successful result below would be undefined or throw.
      ASSERT_FALSE(st);
      // The helper answers with an empty string when the text meets its conditions, so a failure
      // prints what was wrong.
      EXPECT_EQ(fg::testing::ErrorTextFault(st.error(), kMaxErrorText, hostile.text), "");
    }
  }
}

}  // namespace
}  // namespace fg::group::validate
