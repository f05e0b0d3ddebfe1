/*
 * Checks the splitting of a group into six JSON files, one for each section, and the readers that
 * take those files back. kGroup is the text of a group file and golden() holds the exact bytes it
 * must produce, so a change to one usually needs a matching change in the other. group() parses
 * the text, and the tests compare its extracts with the golden bytes or feed those bytes to the
 * readers. The later tests go through a real directory and look at contents, mode bits and where
 * writing stops after a failure.
 */
#include "group/model/extracts.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "dir/dir_library.h"
#include "group/model/codec.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::group::model {
namespace {

// The input is picked to bring out the writer's rules: an empty Name, Variables out of order, a
// value with angle brackets, a RunAs with only a Gid, an empty ShadowSync list and no section at
// all for client certificates.
constexpr std::string_view kGroup = R"({
  "GroupDefinitions": {
    "Resources": {"Content": [
      {"Id": "vol", "Name": "", "Type": "LOCAL_VOLUME",
       "Data": {"SourcePath": "/srv/data", "DestinationPath": "/data",
                "GroupOwnerSetting": {"AutoAddGroupOwner": true, "GroupOwnerId": "44"}}},
      {"Id": "model", "Name": "my model", "Type": "ML_MODEL_STORIX_OBJECT", "ArtifactZrn": "a",
       "Data": {"SourcePath": "/w/m", "DestinationPath": "/m", "StorixZrn": "zrn:zanth:storix:::b/m.zip",
                "StorixMetadata": {"LastModifiedTime": 7, "ContentMD5": "md5", "ContentLength": 9},
                "OwnerSetting": {"GroupOwner": "0", "GroupPermission": "ro"},
                "AdditionalStagingLabelsToDownload": []}}]},
    "Lumos": {
      "DefaultConfig": {"Execution": {"IsolationMode": "FerngateContainer", "RunAs": {"Uid": 1000, "Gid": 1001}}},
      "Content": [{"FunctionZrn": "f", "DeploymentConfiguration": {
        "Priority": 1, "Pinned": true, "Executable": "run", "Runtime": "executable", "MemorySize": 4096,
        "Timeout": 3, "EncodingType": "binary",
        "Environment": {"Variables": {"B": "<2>", "A": "1"},
                        "ResourceAccessPolicies": [{"ResourceId": "vol", "Permission": "ro"}],
                        "Execution": {"RunAs": {"Gid": 5}}}}}]},
    "Subscriptions": {"Content": [{"Id": "1", "Source": "cloud", "Subject": "a/b", "Target": "f"}]},
    "ShadowSync": {"Content": []},
    "Logging": {"Content": [
      {"Type": "FileSystem", "Component": "FerngateSystem", "Level": "INFO", "Space": 128},
      {"Type": "ZANTHSkylog", "Component": "Lumo", "Level": "DEBUG", "Retention": "24h"}]}
  }})";

// The six files, byte for byte.
const std::map<std::string, std::string>& golden() {
  // Built once, on first use. Compared with kGroup, the empty Name is left out while other empty
  // strings are written as "", Variables are sorted by key, an unset Uid is null, and a list that
  // was not given is null where an empty one is []. Logging values appear in their held form: INFO
  // as 3, 128 KiB as 131072 bytes, and 24h as 86400000000000 nanoseconds.
  static const std::map<std::string, std::string> files = {
      {"Resources.json",
       R"({"Content":[{"Id":"vol","Type":"LOCAL_VOLUME","ArtifactZrn":"","Data":{"SourcePath":"/srv/data",)"
       R"("DestinationPath":"/data","GroupOwnerSetting":{"AutoAddGroupOwner":true,"GroupOwnerId":"44",)"
       R"("GroupOwner":""},"StorixZrn":"","StorixMetadata":{"LastModifiedTime":0,"ContentMD5":"",)"
       R"("ContentLength":0},"ZRN":"","AdditionalStagingLabelsToDownload":null}},{"Id":"model",)"
       R"("Name":"my model","Type":"ML_MODEL_STORIX_OBJECT","ArtifactZrn":"a","Data":{"SourcePath":"/w/m",)"
       R"("DestinationPath":"/m","GroupOwnerSetting":{"AutoAddGroupOwner":false,"GroupOwnerId":"",)"
       R"("GroupOwner":""},"StorixZrn":"zrn:zanth:storix:::b/m.zip","StorixMetadata":{"LastModifiedTime":7,)"
       R"("ContentMD5":"md5","ContentLength":9},"OwnerSetting":{"GroupOwner":"0","GroupPermission":"ro"},)"
       R"("ZRN":"","AdditionalStagingLabelsToDownload":[]}}]})"},
      {"Lumos.json",
       R"({"DefaultConfig":{"Execution":{"IsolationMode":"FerngateContainer","RunAs":{"Uid":1000,"Gid":1001}}},)"
       R"("Content":[{"FunctionZrn":"f","ArtifactZrn":"","DeploymentConfiguration":{"Priority":1,"Pinned":true,)"
       R"("Executable":"run","ExecArgs":null,"CodeSha256":"","CodeSize":0,"Description":"","Handler":"",)"
       R"("Runtime":"executable","MemorySize":4096,"Timeout":3,"Environment":{"AccessSysfs":false,)"
       R"("Variables":{"A":"1","B":"\u003c2\u003e"},"ResourceAccessPolicies":[{"ResourceId":"vol",)"
       R"("Permission":"ro"}],"Execution":{"IsolationMode":"","RunAs":{"Uid":null,"Gid":5}}},)"
       R"("EncodingType":"binary","LifeCycle":{"InitializationTimeout":0,"DestructionTimeout":0}}}]})"},
      {"Subscriptions.json", R"({"Content":[{"Id":"1","Source":"cloud","Subject":"a/b","Target":"f"}]})"},
      {"ShadowSync.json", R"({"Content":[]})"},
      {"ClientCertFingerprints.json", R"({"Content":null})"},
      {"LoggingConfig.json",
       R"({"Content":[{"Type":"FileSystem","Component":"FerngateSystem","Level":3,"Retention":0,"Space":131072},)"
       R"({"Type":"ZANTHSkylog","Component":"Lumo","Level":2,"Retention":86400000000000,"Space":0}]})"},
  };
  return files;
}

GroupConfig group() {
  auto g = FromJson<GroupConfig>(kGroup);
  // An ASSERT would not compile here, because it returns without a value and this function returns
  // a group.
  EXPECT_TRUE(g) << g.error().Message();
  // Loading resolves the owner of a model; the resolved gid is never written.
  g->GroupDefinitions.Resources.Content->at(1).Data.OwnerSetting->ResolvedGid = 0;
  return *g;
}

TEST(SectionExtracts, GoldenBytesInTheirOrder) {
  auto extracts = MarshalSectionExtracts(group());
  ASSERT_TRUE(extracts) << extracts.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *extracts) {
    names.push_back(e.FileName);
    // at() throws for a file name that is not in the table, so an unexpected extract fails the
    // test as well.
    EXPECT_EQ(e.Content, golden().at(e.FileName)) << e.FileName;
  }
  // The loop alone would miss an extract that was left out; this list catches that and fixes the
  // order too. Order matters because writing stops at the first failure, which decides which files
  // exist afterwards.
  EXPECT_EQ(names, (std::vector<std::string>{"Resources.json", "Lumos.json", "Subscriptions.json", "ShadowSync.json",
                                             "ClientCertFingerprints.json", "LoggingConfig.json"}));
}

TEST(SectionExtracts, ReadersGiveBackWhatWasWritten) {
  const GroupConfig g = group();
  const auto& files = golden();

  auto resources = NewResourceRegistryFromRaw(files.at("Resources.json"));
  ASSERT_TRUE(resources) << resources.error().Message();
  auto expected = g.GetResources();
  // The resolved gid is not part of the file, so the reader leaves it unset. Without this reset on
  // the copy, the comparison for "model" would fail.
  expected[1].Data.OwnerSetting->ResolvedGid.reset();
  EXPECT_EQ(resources->Resources.size(), 2u);
  EXPECT_EQ(resources->Get("vol").value(), expected[0]);
  EXPECT_EQ(resources->Get("model").value(), expected[1]);

  EXPECT_EQ(NewLumoDefinitionsFromRaw(files.at("Lumos.json")).value(), g.GetLumos());
  EXPECT_EQ(NewSubscriptionsFromRaw(files.at("Subscriptions.json")).value(), g.GetSubscriptions());
  auto shadows = NewShadowSyncFromRaw(files.at("ShadowSync.json"));
  ASSERT_TRUE(shadows);
  EXPECT_TRUE(shadows->empty());
  // This file holds null where ShadowSync.json holds []; both readers give an empty list.
  auto certs = NewClientCertFingerprintsFromRaw(files.at("ClientCertFingerprints.json"));
  ASSERT_TRUE(certs);
  EXPECT_TRUE(certs->empty());
  // The reader of the extract takes levels, retention and space as plain numbers in their held
  // units, and must arrive at the values that the group file's text forms gave.
  EXPECT_EQ(NewLoggingConfigFromRaw(files.at("LoggingConfig.json")).value(), g.GetLoggingConfig());

  // Written again, each reads to the same bytes.
  Lumos lumos;
  // The reader of Lumos.json returns only the function list, so the default config has to come
  // from the group to rebuild the whole section.
  lumos.DefaultConfig = g.GroupDefinitions.Lumos.DefaultConfig;
  lumos.Content = NewLumoDefinitionsFromRaw(files.at("Lumos.json")).value();
  EXPECT_EQ(ToJson(lumos).value(), files.at("Lumos.json"));
}

TEST(SectionExtracts, UnsetRunAsIsNullAndAbsentOwnerSettingIsLeftOut) {
  GroupConfig g;
  LumoDefinition f;
  f.FunctionZrn = "f";
  g.GroupDefinitions.Lumos.Content = std::vector<LumoDefinition>{f};
  ResourceDefinition r;
  r.Id = "m";
  r.Type = "ML_MODEL_STORIX_OBJECT";
  g.GroupDefinitions.Resources.Content = std::vector<ResourceDefinition>{r};
  auto extracts = MarshalSectionExtracts(g).value();
  // Positions 0 and 1 rely on the fixed order of the extracts, with resources first and Lumos
  // second.
  const std::string& resources = extracts[0].Content;
  const std::string& lumos = extracts[1].Content;
  EXPECT_EQ(resources.find(R"("OwnerSetting")"), std::string::npos) << resources;
  EXPECT_EQ(resources.find(R"("Name")"), std::string::npos) << resources;
  // An unset id must not be written as 0, because 0 would read back as an id that was set.
  EXPECT_NE(lumos.find(R"("DefaultConfig":{"Execution":{"IsolationMode":"","RunAs":{"Uid":null,"Gid":null}}})"),
            std::string::npos)
      << lumos;
  // The EncodingType that follows ties this match to the function's own Execution; the default one
  // above would satisfy a shorter search.
  EXPECT_NE(lumos.find(R"("RunAs":{"Uid":null,"Gid":null}}},"EncodingType")"), std::string::npos) << lumos;
  EXPECT_EQ(lumos.find(R"("Uid":0)"), std::string::npos) << lumos;
  // An empty owner setting that is present is still written.
  r.Data.OwnerSetting = MLModelOwnerSetting{};
  // The list holds a copy of r, so it has to be filled again for the change to reach the group.
  g.GroupDefinitions.Resources.Content = std::vector<ResourceDefinition>{r};
  // Both members of the setting are unset and are left out, which gives a bare {}.
  EXPECT_NE(MarshalSectionExtracts(g).value()[0].Content.find(R"("OwnerSetting":{})"), std::string::npos);
}

TEST(SectionExtracts, ReadersOfTextThatIsNotASection) {
  struct Case {
    // The readers return different types. Each lambda drops the value and keeps only success or
    // the error, so that one table can hold them all.
    std::function<Status(std::string_view)> read;
    std::string message;
  };
  const Case cases[] = {
      {[](std::string_view t) -> Status { auto r = NewSubscriptionsFromRaw(t); return r ? Ok() : Fail(r.error()); },
       "failed to deserialize raw SubscriptionDefinition, value: "},
      {[](std::string_view t) -> Status { auto r = NewLumoDefinitionsFromRaw(t); return r ? Ok() : Fail(r.error()); },
       "failed to deserialize raw LumoDefinition, value: "},
      {[](std::string_view t) -> Status { auto r = NewShadowSyncFromRaw(t); return r ? Ok() : Fail(r.error()); },
       "failed to deserialize raw ShadowDefinition, value: "},
      {[](std::string_view t) -> Status {
         auto r = NewClientCertFingerprintsFromRaw(t);
         return r ? Ok() : Fail(r.error());
       },
       "failed to deserialize raw CertFingerprintDefinition, value: "},
      {[](std::string_view t) -> Status { auto r = NewResourceRegistryFromRaw(t); return r ? Ok() : Fail(r.error()); },
       "failed to unmarshal ResourceRegistry, value: "},
      {[](std::string_view t) -> Status { auto r = NewLoggingConfigFromRaw(t); return r ? Ok() : Fail(r.error()); },
       "failed to deserialize raw LoggingConfigDefinition, value: "},
  };
  for (const auto& c : cases) {
    // A section without Content is accepted and not treated as a broken file.
    EXPECT_TRUE(c.read("{}")) << c.message;
    EXPECT_TRUE(c.read(R"({"Content":[]})")) << c.message;
    // The text is named by its size only: extracts carry function environments.
    const std::string text = R"({"Content": [{"Env": {"TOKEN": "s3cr3t"}}, oops)";
    auto st = c.read(text);
    ASSERT_FALSE(st) << c.message;
    // rfind with position 0 can match only at the very start, so this is a prefix check; the
    // parser's own detail after the colon is left open.
    EXPECT_EQ(st.error().Message().rfind(c.message + "<" + std::to_string(text.size()) + " bytes withheld>: ", 0), 0u)
        << st.error().Message();
    // That detail must not quote the input either, or the value would still reach a log.
    EXPECT_EQ(st.error().Message().find("s3cr3t"), std::string::npos) << st.error().Message();
    // Here the JSON is well formed but Content has the wrong type, which must lead to the same
    // opening words.
    auto typed = c.read(R"({"Content": {"a": 1}})");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().Message().rfind(c.message, 0), 0u);
  }
}

using fg::testing::ReadFile;
using fg::testing::TempDir;

TEST(SectionExtracts, WrittenIntoADirectoryWithMode0666BeforeTheUmask) {
  TempDir tmp("fg-group-model");
  // A longer earlier file is truncated, not overwritten in part.
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. 200
    // bytes are far more than the 14 of {"Content":[]}, so any leftover would show in the
    // comparison.
    std::ofstream(tmp.path() + "/ShadowSync.json") << std::string(200, 'x');
  }
  // With the mask cleared, the files show the mode that was asked for. The mask belongs to the
  // whole process, so it is put back before the ASSERT, which could leave the test early.
  mode_t old = ::umask(0);
  Status st = WriteSectionExtracts(group(), tmp.path());
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  for (const auto& [name, content] : golden()) {
    EXPECT_EQ(ReadFile(tmp.path() + "/" + name), content) << name;
    struct stat sb;
    ASSERT_EQ(::stat((tmp.path() + "/" + name).c_str(), &sb), 0);
    // This file existed before, and opening an existing file does not change its mode.
    if (name != "ShadowSync.json") {
      EXPECT_EQ(sb.st_mode & 07777, 0666u) << name;
    }
  }
}

TEST(SectionExtracts, TheFirstFailureStopsTheWriting) {
  TempDir tmp("fg-group-model");
  // The directory is not created on demand, and the error names Resources.json because that file
  // comes first.
  auto st = WriteSectionExtracts(group(), tmp.path() + "/missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("open " + tmp.path() + "/missing/Resources.json: ", 0), 0u)
      << st.error().Message();

  // Resources.json cannot be made (a directory stands there): nothing after it is written.
  ASSERT_EQ(::mkdir((tmp.path() + "/Resources.json").c_str(), 0755), 0);
  EXPECT_FALSE(WriteSectionExtracts(group(), tmp.path()));
  // Lumos.json is the next file in order, so its absence shows that writing ended at the failure.
  EXPECT_NE(::access((tmp.path() + "/Lumos.json").c_str(), F_OK), 0);

  GroupConfig bad = group();
  bad.GroupDefinitions.Lumos.DefaultConfig.Execution.IsolationMode = 5;
  auto failed = WriteSectionExtracts(bad, tmp.path());
  ASSERT_FALSE(failed);
  // The directory still blocks Resources.json, yet the mode is what gets reported: the sections
  // are all turned into text before the first file is opened, so a group that cannot be written
  // leaves the files on disk untouched.
  EXPECT_EQ(failed.error().Message(), "invalid isolation mode received, mode: 5");
}

}  // namespace
}  // namespace fg::group::model
