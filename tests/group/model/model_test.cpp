/*
 * Checks the model's own logic on values built by hand, without parsing a group file: ids cut out
 * of ZRN texts, names worked out for resources, lookup by id, the debug text and the accessors of
 * a group. The pattern tests are mostly about where a match may begin and end. resource() puts a
 * different text in each field that can serve as a name, so a test can tell which field was used
 * for a given type.
 */
#include "group/model/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace fg::group::model {
namespace {

TEST(ZrnPatterns, GroupIdOfAGroupVersionZrn) {
  struct Case {
    std::string zrn;
    // Empty where the pattern must not match: GetGroupId reports that as an empty id, not as an
    // error.
    std::string groupId;
  };
  // The failing ZRNs differ from a good one in a single point: an account number of 11 digits
  // instead of 12, a region ending in two digits, or a region with one part too few.
  const Case cases[] = {
      {"zrn:zanth:ferngate:us-east-1:150987654321:/ferngate/groups/abc-1/versions/v-9", "abc-1"},
      // A partition suffix after the cloud word, and text around the match.
      {"x zrn:zanth-cn-gov:ferngate:cn-north-1:150987654321:/ferngate/groups/G2/versions/V y", "G2"},
      {"zrn:zanth:ferngate:us-east-1:12345678901:/ferngate/groups/abc/versions/v", ""},  // 11 digits
      {"zrn:zanth:ferngate:us-east-12:150987654321:/ferngate/groups/abc/versions/v", ""},
      {"zrn:zanth:ferngate:useast-1:150987654321:/ferngate/groups/abc/versions/v", ""},
      {"not a zrn", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    GroupConfig g;
    g.Zrn = c.zrn;
    EXPECT_EQ(g.GetGroupId(), c.groupId) << c.zrn;
  }
  auto all = MatchGroupVersionZrn(cases[0].zrn);
  ASSERT_TRUE(all);
  // The parts come in the order they have in the text, and the whole match is not among them.
  EXPECT_EQ(*all, (std::vector<std::string>{"us-east-1", "150987654321", "abc-1", "v-9"}));
}

TEST(ZrnPatterns, ArtifactIdsAreAnchoredAtTheStart) {
  const std::string prefix = "zrn:zanth:ferngate:eu-central-1:150987654321:/ferngate/groups/g/deployments/d/artifacts/";
  LumoDefinition f;
  f.ArtifactZrn = prefix + "lumo/a-1";
  EXPECT_EQ(f.GetArtifactId(), "a-1");
  // One leading blank is enough to spoil the match, whereas the group pattern above is found in
  // the middle of a text.
  f.ArtifactZrn = " " + prefix + "lumo/a-1";
  EXPECT_EQ(f.GetArtifactId(), "");
  f.ArtifactZrn = prefix + "resource/a-1";
  EXPECT_EQ(f.GetArtifactId(), "");

  ResourceDefinition r;
  // Only the start is anchored: the id ends at the next slash and what follows is ignored.
  r.ArtifactZrn = prefix + "resource/r-1/extra";
  EXPECT_EQ(r.GetArtifactId().value(), "r-1");
  r.ArtifactZrn = prefix + "lumo/r-1";
  // A resource reports a ZRN of the wrong kind as an error, while a Lumo in the same position
  // gives an empty id.
  EXPECT_EQ(r.GetArtifactId().error().Message(), "invalid artifact zrn in group.json, zrn: " + r.ArtifactZrn);
}

TEST(ZrnPatterns, ThingNameIsEverythingAfterTheFirstThingSlash) {
  EXPECT_EQ(MatchThingZrn("zrn:zanth:ivrel:us-east-1:150987654321:thing/core-1").value(), "core-1");
  EXPECT_EQ(MatchThingZrn("a:thing/b/thing/c").value(), "b/thing/c");
  // Nothing after the slash still counts as a match, with an empty name; a text without "thing/"
  // is no match at all, and "things/" does not contain it.
  EXPECT_EQ(MatchThingZrn("thing/").value(), "");
  EXPECT_FALSE(MatchThingZrn("zrn:zanth:ivrel:things/x"));
}

ResourceDefinition resource(std::string type) {
  ResourceDefinition r;
  r.Id = "id-1";
  r.Type = std::move(type);
  r.ArtifactZrn = "artifact";
  r.Data.SourcePath = "/dev/x";
  r.Data.StorixZrn = "zrn:zanth:storix:::bucket/model.tar.gz";
  r.Data.ZRN = "secret-zrn";
  return r;
}

TEST(ResourceDefinition, StringNamesTheResourceByItsType) {
  EXPECT_EQ(resource("LOCAL_DEVICE").String(), "/dev/x");
  EXPECT_EQ(resource("LOCAL_VOLUME").String(), "/dev/x");
  EXPECT_EQ(resource("ML_MODEL_STORIX_OBJECT").String(), "zrn:zanth:storix:::bucket/model.tar.gz");
  EXPECT_EQ(resource("STORIX_OBJECT_GENERIC_ARCHIVE").String(), "zrn:zanth:storix:::bucket/model.tar.gz");
  EXPECT_EQ(resource("SECRETKEEP_SECRET").String(), "secret-zrn");
  // A type without a rule of its own falls back to the id.
  EXPECT_EQ(resource("OTHER").String(), "id-1");
}

TEST(ResourceDefinition, ArtifactNameOfAnArchive) {
  auto r = resource("ML_MODEL_STORIX_OBJECT");
  r.Data.StorixMetadata.LastModifiedTime = 5;
  // The SHA-256 of the ZRN text in lower-case hex, the extension, two colons, the time.
  EXPECT_EQ(r.GetArtifactName().value(),
            "31e61e507506e0a665521773cb932c5616848e943c7c904d194ba9bf6f313b9e.tar.gz::5");

  r.Data.StorixZrn = "zrn:zanth:storix:::bucket/model.zip";
  auto zip = r.GetArtifactName().value();
  // 64 hex digits, 4 characters for ".zip" and 3 for "::5" make 71.
  EXPECT_EQ(zip.size(), 64u + 4 + 3);
  EXPECT_EQ(zip.substr(64), ".zip::5");

  // Only the endings .tar.gz and .zip pass here, and case counts: a plain .gz or an upper-case
  // .ZIP is refused.
  for (std::string bad : {"zrn:zanth:storix:::bucket/model.tgz", "zrn:zanth:storix:::bucket/model.gz",
                          "zrn:zanth:storix:::bucket/model.ZIP"}) {
    r.Data.StorixZrn = bad;
    EXPECT_EQ(r.GetArtifactName().error().Message(),
              "the artifact referenced by the Storix ZRN does not have a supported archive file extension, zrn: " + bad);
  }

  r.Type = "STORIX_OBJECT_GENERIC_ARCHIVE";
  r.Data.StorixZrn = "";
  auto missing = r.GetArtifactName();
  ASSERT_FALSE(missing);
  // Only the opening of the message is compared, up to the first member of Data, so the rest of
  // the dump may change without breaking this test.
  EXPECT_EQ(missing.error().Message().rfind(
                "Storix Zrn is missing in the resource definition, definition: &{Id:id-1 Name: "
                "Type:STORIX_OBJECT_GENERIC_ARCHIVE ArtifactZrn:artifact Data:{SourcePath:/dev/x ",
                0),
            0u)
      << missing.error().Message();

  // Other types are named by their artifact ZRN.
  EXPECT_EQ(resource("SECRETKEEP_SECRET").GetArtifactName().value(), "artifact");
}

TEST(ResourceRegistry, LaterDefinitionWithTheSameIdWins) {
  GroupConfig g;
  auto a = resource("LOCAL_VOLUME");
  auto b = resource("LOCAL_DEVICE");
  auto c = resource("SECRETKEEP_SECRET");
  c.Id = "id-2";
  // a and b share "id-1" and c stands between them, so the later one has to replace the earlier
  // even when they are not neighbours. Three definitions leave two entries.
  g.GroupDefinitions.Resources.Content = std::vector<ResourceDefinition>{a, c, b};
  auto reg = NewResourceRegistry(g);
  EXPECT_EQ(reg.Resources.size(), 2u);
  EXPECT_EQ(reg.Get("id-1").value().Type, "LOCAL_DEVICE");
  EXPECT_EQ(reg.Get("id-2").value(), c);

  auto missing = reg.Get("nope");
  ASSERT_FALSE(missing);
  const std::string& msg = missing.error().Message();
  // The message prints the whole registry, with id-1 ahead of id-2, so a missing id can be
  // compared with those that were there.
  EXPECT_EQ(msg.rfind("the resource doesn't exist, id: nope, resources: map[id-1:{Id:id-1 Name: Type:LOCAL_DEVICE", 0),
            0u)
      << msg;
  EXPECT_NE(msg.find(" id-2:{Id:id-2 "), std::string::npos) << msg;
  EXPECT_EQ(msg.back(), ']');
}

TEST(DebugText, ListsEveryFieldOfAResource) {
  auto r = resource("ML_MODEL_STORIX_OBJECT");
  // Covers the three ways an optional member can print: a set text, an unset one as <nil>, and a
  // gid of 0, which is set and must not look unset.
  r.Data.OwnerSetting = MLModelOwnerSetting{.GroupOwner = "0", .GroupPermission = std::nullopt, .ResolvedGid = 0};
  r.Data.AdditionalStagingLabelsToDownload = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(DebugText(r),
            "{Id:id-1 Name: Type:ML_MODEL_STORIX_OBJECT ArtifactZrn:artifact Data:{SourcePath:/dev/x DestinationPath: "
            "GroupOwnerSetting:{AutoAddGroupOwner:false GroupOwnerId: GroupOwner:} "
            "StorixZrn:zrn:zanth:storix:::bucket/model.tar.gz StorixMetadata:{LastModifiedTime:0 ContentMD5: "
            "ContentLength:0} OwnerSetting:&{GroupOwner:0 GroupPermission:<nil> ResolvedGid:0} ZRN:secret-zrn "
            "AdditionalStagingLabelsToDownload:[a b]}}");
}

TEST(GroupConfig, ResourcesByTypeKeepListOrder) {
  GroupConfig g;
  auto m1 = resource("ML_MODEL_STORIX_OBJECT");
  m1.Id = "m1";
  auto s = resource("SECRETKEEP_SECRET");
  auto a = resource("STORIX_OBJECT_GENERIC_ARCHIVE");
  auto m2 = resource("ML_MODEL_STORIX_OBJECT");
  m2.Id = "m2";
  // The two models are kept apart by other types, so this shows that filtering leaves the list
  // order alone.
  g.GroupDefinitions.Resources.Content = std::vector<ResourceDefinition>{m1, s, a, m2};
  auto models = g.GetMLModels();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].Id, "m1");
  EXPECT_EQ(models[1].Id, "m2");
  EXPECT_EQ(g.GetStorixArchives(), std::vector<ResourceDefinition>{a});
  EXPECT_EQ(g.GetSecrets(), std::vector<ResourceDefinition>{s});
  // Four resources are present and the group is still empty: resources do not count towards it.
  EXPECT_TRUE(g.IsEmpty());
  EXPECT_TRUE(g.GetLumos().empty());
}

TEST(Env, VariablesListAndInsert) {
  LumoDefinition f;
  EXPECT_TRUE(f.GetEnvironment().GetVariablesList().empty());
  // Insert goes through the accessor into the definition itself.
  f.GetEnvironment().Insert("A", "1");
  f.GetEnvironment().Insert("B", "x=y");
  // A repeated name replaces the earlier value and adds no second entry.
  f.GetEnvironment().Insert("A", "2");
  auto list = f.FunctionDeploymentConfiguration.Environment.GetVariablesList();
  // Sorting keeps the check independent of the order in which the variables are listed.
  std::sort(list.begin(), list.end());
  // The value "x=y" is joined on as it is, so anyone splitting an entry has to stop at the first
  // equals sign.
  EXPECT_EQ(list, (std::vector<std::string>{"A=2", "B=x=y"}));
}

}  // namespace
}  // namespace fg::group::model
