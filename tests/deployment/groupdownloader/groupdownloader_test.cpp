// The group downloader against the stand-in cloud: the deployment service over mutual TLS with
// the core's key server, pre-signed downloads from the artifact host, the file utilities, the
// secret vault with the daemon's key and a real layout in a temporary directory. The pause
// between passes is replaced by a counter.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/sha256.h"
#include "deployment/commit/commit.h"
#include "deployment/transfer/archives.h"
#include "deployment/groupdownloader/groupdownloader.h"
#include "fakes/cloud.h"
#include "httpclient/httpclient.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "secrets/vault/accessor.h"
#include "version/version.h"
#include "support/bytes.h"

namespace fg::deployment::groupdownloader {
namespace {

namespace fs = std::filesystem;
namespace sc = cloudclients::deployments;
using namespace std::chrono_literals;
using fakes::ArtifactFault;
using fakes::ScriptedReply;
using deployment::transfer::testing::Format;
using deployment::transfer::testing::WriteArchive;
using fg::testing::ReadFile;
using fg::testing::TempDir;
using fg::testing::WriteFile;

// Runs whole deployments against local servers and looks at what ends up on disk, in the vault, in
// the log and in the servers' call lists. A test registers artifacts with the fixture's function,
// model and secret, which return the digests and sizes that groupJson writes into a group file.
// deploy then publishes that file and has Core download it, which stages the artifacts, and commit
// it, which puts them in place. Most of the proof lies in counts of requests and pauses, so a test
// that deploys more than once compares with a count taken before or sets the counter back.
constexpr const char* kGroup = "g1";
// Stands before each artifact's id in the group file. It keeps "d1" whatever deployment is run, as
// the fake service looks artifacts up by id.
constexpr const char* kPrefix = "zrn:zanth:ferngate:eu-north-1:150987654321:/ferngate/groups/g1/deployments/d1/artifacts/";
constexpr const char* kFnZrn = "zrn:zanth:lumo:eu-north-1:150987654321:function:fn:1";
// kFnZrn with its colons turned into dots, which is the name of the function's directory and the
// one its confirmation file is made from.
constexpr const char* kFnDir = "zrn.zanth.lumo.eu-north-1.150987654321.function.fn.1";
// Serves as user and as group. It must not be 0, since a group whose functions run as root is
// refused.
constexpr uint32_t kRunAs = 65534;
// Small, so that a model of a few hundred kilobytes already takes several ranged requests: 200,000
// bytes need four parts of 65,536.
constexpr uint64_t kPart = 64 * 1024;

// What the group file says of a function. The tests change sha or size after the archive is
// published to make the file and the archive disagree.
struct Fn {
  std::string id, sha;
  uint64_t size = 0;
};
// storixZrn ends in the archive's extension, and nameOf and the checks of the model's directory
// depend on it. id is what the service is asked for, and can be changed on its own.
struct Model {
  std::string id, storixZrn, md5;
  uint64_t length = 0;
  std::string owner;  // OwnerSetting JSON, or empty
};
struct Secret {
  std::string id, zrn;
};

// Writes a group file in which every function has the same ZRN, so it makes sense with one
// function at most. runAs fills both the user and the group; 0 makes a group that is valid JSON
// but refused on loading.
std::string groupJson(const std::vector<Fn>& fns, const std::vector<Model>& models, const std::vector<Secret>& secrets,
                      uint32_t runAs = kRunAs) {
  std::string lumos, resources;
  for (const auto& f : fns) {
    if (!lumos.empty()) lumos += ",";
    // fmt reads single braces as fields, so each brace of the JSON is doubled. The function's id
    // appears only at the end of ArtifactZrn, so that is where the downloader has to take it from.
    lumos += fmt::format(
        R"({{"FunctionZrn":"{}","ArtifactZrn":"{}lumo/{}","DeploymentConfiguration":{{"Priority":1,"Pinned":true,)"
        R"("Handler":"run.sh","Runtime":"executable","EncodingType":"binary","MemorySize":16384,"Timeout":5,"CodeSha256":"{}","CodeSize":{},)"
        R"("Environment":{{"Execution":{{"IsolationMode":"NoContainer"}}}}}}}})",
        kFnZrn, kPrefix, f.id, f.sha, f.size);
  }
  for (const auto& m : models) {
    if (!resources.empty()) resources += ",";
    // LastModifiedTime is fixed at 5, which is the "::5" at the end of nameOf. The owner setting,
    // when there is one, brings its own leading comma, so an empty owner leaves the JSON valid.
    resources += fmt::format(
        R"({{"Id":"{0}","Name":"{0}","Type":"ML_MODEL_STORIX_OBJECT","ArtifactZrn":"{1}resource/{0}","Data":{{)"
        R"("DestinationPath":"/models/{0}","StorixZrn":"{2}","StorixMetadata":{{"LastModifiedTime":5,"ContentMD5":"{3}",)"
        R"("ContentLength":{4}}}{5}}}}})",
        m.id, kPrefix, m.storixZrn, m.md5, m.length, m.owner.empty() ? "" : ",\"OwnerSetting\":" + m.owner);
  }
  for (const auto& s : secrets) {
    if (!resources.empty()) resources += ",";
    resources += fmt::format(R"({{"Id":"{0}","Type":"SECRETKEEP_SECRET","ArtifactZrn":"{1}resource/{0}",)"
                             R"("Data":{{"ZRN":"{2}"}}}})",
                             s.id, kPrefix, s.zrn);
  }
  return fmt::format(
      R"({{"Version":"v1","Cores":[{{"ThingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/core"}}],)"
      R"("GroupDefinitions":{{"Lumos":{{"DefaultConfig":{{"Execution":{{"IsolationMode":"NoContainer",)"
      R"("RunAs":{{"Uid":{},"Gid":{}}}}}}},"Content":[{}]}},"Resources":{{"Content":[{}]}}}}}})",
      runAs, runAs, lumos, resources);
}

// Throws instead of asserting because it is called while the fixture's members are being
// initialized, where a gtest ASSERT cannot be used.
std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> coreLoader(const std::string& dir, const std::string& crypto) {
  auto loader = keyserver::NewSecurityObjectLoader();
  auto doc = keyserver::ConfigureFromNewSchema(crypto);
  if (!doc) throw std::runtime_error(doc.error().Message());
  if (auto st = loader->SetConfiguration(dir, *doc); !st) throw std::runtime_error(st.error().Message());
  return loader;
}

// What a deployment of the daemon is made from, below root.
struct Core {
  // The root's directory is the whole state of a core: a second Core built on the same root, even
  // in another process, goes on from what the first one left there.
  explicit Core(const std::string& root, const std::string& caFile, const std::string& endpoint,
                std::shared_ptr<const keyserver::SecurityObjectResolverLoader> daemonKeys)
      : layout(dir::NewDirLibrary(root + "/a/b/core")), keys(std::move(daemonKeys)) {
    // Has to come before the paths below are read from the layout, as directories under the write
    // directory would otherwise be taken from somewhere else.
    layout.SetWriteDir(root + "/write");
    config.TmpDirectory = root + "/tmp";
    config.ArtifactTmpDirectory = root + "/tmp/artifacts";
    config.SaveDirectory = layout.GroupConfigDir();
    config.FileName = "group.json";
    config.UserLumoSaveDirectory = layout.UserLumosDir();
    config.UserMLModelSaveDirectory = layout.UserMLModelDir();
    config.UserMLModelPublicSaveDirectory = layout.UserMLModelPublicDir();
    config.DeploymentRecordFile = layout.DeploymentRecordFile();
    // Two clients are made. This one shows the core's own certificate to the deployment service;
    // the one for artifact downloads only trusts the test's CA, since a pre-signed URL carries its
    // own permission.
    auto tls = keyserver::GenerateIvrelHttpTLSConfig(*keys);
    if (!tls) throw std::runtime_error(tls.error().Message());
    client = *sc::New(httpclient::GenerateHttpClient(*tls, 10s), endpoint);
    auto trust = httpclient::NewTlsConfig({.caFile = caFile});
    if (!trust) throw std::runtime_error(trust.error().Message());
    utils = deployment::transfer::NewFileUtils(httpclient::GenerateHttpClient(*trust, 0s));
    // What the daemon's start-up makes.
    fs::create_directories(layout.FerngateWriteDir());
    fs::create_directories(config.SaveDirectory);
  }

  // The download phase and, when it succeeded, the commit that the agent makes once the
  // functions are stopped.
  Status Deploy(const std::string& deployment, GroupDownloaderOptions options, bool andCommit = true) {
    // The caller's options are completed here, so a test cannot change the part size or the keys
    // by way of options.
    options.modelPartSize = kPart;
    options.keyLoader = keys;
    auto d = NewGroupDownloader(deployment, kGroup, client, utils, config, {layout, false, 60}, std::move(options));
    // A failed download returns before the commit, so nothing is put in place. With andCommit
    // false a success returns here too, with the artifacts still staged.
    if (auto st = deployment::downloader::Run(*d); !st || !andCommit) return st;
    // The commit is told no more than the record file and the deployment's id: what has to be
    // moved must have been written down during the download.
    return deployment::commit::Commit(config.DeploymentRecordFile, deployment).status;
  }

  dir::DirLibrary layout;
  std::shared_ptr<const keyserver::SecurityObjectResolverLoader> keys;  // the daemon's key server
  deployment::agent::DeploymentConfig config;
  std::shared_ptr<sc::Client> client;
  std::shared_ptr<deployment::transfer::Utils> utils;
};

// Uses lstat, so a link is reported as a link and not as its target. A missing file marks the test
// as failed but still returns zeroed fields, as ASSERT cannot be used in a function that returns a
// value.
struct stat statOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The members are initialized in the order they are declared, and each needs those before it: the
// cloud gives the host, the CA and the credentials, the loader reads these, and core needs the
// temporary directory and the loader. Moving one up would use another before it exists.
class GroupDownloaderTest : public ::testing::Test {
 protected:
  fakes::StandInCloud cloud{fakes::CloudOptions{.coreAlg = fakes::KeyAlg::Rsa}};
  fakes::FakeArtifactHost& host = cloud.StartArtifactHost();
  TempDir tmp{"fg-groupdl"};
  std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> loader = coreLoader(cloud.Dir(), cloud.CryptoConfigJson());
  Core core{tmp.path(), cloud.Ca().CaFile(), cloud.HttpEndpoint(), loader};
  fg::testing::LogCapture log{"runtime"};
  // Counts pauses, not passes: five passes have four pauses between them.
  int sleeps = 0;
  // Counts how often a vault was made, which lets a test show that a group without secrets, or one
  // refused early, did not open it.
  int vaults = 0;

  GroupDownloaderOptions options() {
    GroupDownloaderOptions o;
    // Takes the place of the wait, so failing deployments finish at once. It also pins the pause
    // asked for: 10 seconds, give or take 3.
    o.retrySleep = [this](int base, int jitter) {
      EXPECT_EQ(base, 10);
      EXPECT_EQ(jitter, 3);
      ++sleeps;
    };
    // Counts, then makes the real vault, so secrets go through the real encryption and storage.
    o.newSecretDownloader = [this](secrets::downloader::SecretDownloaderInitParams p, std::string dir) {
      ++vaults;
      return secrets::downloader::NewSecretDownloaderWithPath(p, std::move(dir));
    };
    return o;
  }

  // Each deployment's group file gets its own name on the host, so requests for it can be told
  // from those for artifacts. Using an id again publishes the new text under the old name.
  Status deploy(const std::string& deployment, const std::string& group, bool andCommit = true) {
    host.Put("group-" + deployment, group);
    cloud.Deployments().AddDeployment(kGroup, deployment, host.Url("group-" + deployment));
    return core.Deploy(deployment, options(), andCommit);
  }

  // An archive of entries, put on the host; its digests as the group file gives them.
  std::string archive(const std::string& name, Format f, const std::vector<deployment::transfer::testing::Entry>& entries) {
    // The source stays in the temporary directory, outside the core's directories, so digests and
    // size can be read from the file itself.
    const std::string path = tmp / ("src-" + name);
    WriteArchive(path, f, entries);
    host.Put(name, ReadFile(path));
    return path;
  }
  // A second call with the same id replaces both the archive and the service's record. That is how
  // a test publishes new code for a running function.
  Fn function(const std::string& id, const std::vector<deployment::transfer::testing::Entry>& entries) {
    const std::string path = archive(id + ".zip", Format::Zip, entries);
    cloud.Deployments().AddArtifact(id, deployment::downloader::EncodeGetArtifactsArtifact({id, host.Url(id + ".zip"), nullptr}));
    return {id, *core.utils->CalculateSha256(path), fs::file_size(path)};
  }
  // The extension is used twice: in the host's file name, and in the ZRN, from which the model's
  // directory name is made.
  Model model(const std::string& id, Format f, const std::vector<deployment::transfer::testing::Entry>& entries,
              std::string owner = {}) {
    const std::string ext = f == Format::Zip ? ".zip" : ".tar.gz";
    const std::string path = archive(id + ext, f, entries);
    cloud.Deployments().AddArtifact(id, deployment::downloader::EncodeGetArtifactsArtifact({id, host.Url(id + ext), nullptr}));
    return {id, "zrn:zanth:storix:::bucket/" + id + ext, *core.utils->CalculateMD5(path), fs::file_size(path),
            std::move(owner)};
  }
  Secret secret(const std::string& id, const std::string& name, const std::string& value) {
    auto s = std::make_shared<deployment::downloader::SecretkeepSecretPlainText>();
    s->SecretZRN = "zrn:zanth:secretkeep:eu-north-1:150987654321:secret:" + name;
    s->SecretName = name;
    s->Versions.push_back({"v1", {"ZANTHCURRENT"}, std::nullopt, value, 1700000000});
    // The URL is empty because the secret's text travels in the service's reply. Fetching a secret
    // therefore adds a POST to the service and no call to the artifact host.
    cloud.Deployments().AddArtifact(id, deployment::downloader::EncodeGetArtifactsArtifact({id, "", s}));
    return {id, s->SecretZRN};
  }

  std::string lumoDir() const { return core.config.UserLumoSaveDirectory + "/" + kFnDir; }
  std::string savedGroup() const { return core.config.SaveDirectory + "/group.json"; }
  // Counts requests, not files: a model fetched in four ranges counts four times.
  size_t hostCallsFor(const std::string& name) const {
    size_t n = 0;
    for (const auto& c : host.Calls()) n += c.name == name;
    return n;
  }
  // The deployment record is read with another method, so the POSTs are the requests for
  // artifacts, one for each pass that still lacks something.
  size_t artifactPosts() {
    size_t n = 0;
    for (const auto& c : cloud.Deployments().Calls()) n += c.method == "POST";
    return n;
  }
  // Works because the secret values in these tests start with "pw-" and the host's signed URLs
  // carry X-Sig in their query. A new secret value must keep that start, or a leak of it would go
  // unseen.
  void ExpectNoSecretsOrSignaturesLogged() const {
    for (const auto& line : log.Lines()) {
      EXPECT_EQ(line.find("pw-"), std::string::npos) << line;
      EXPECT_EQ(line.find("X-Sig"), std::string::npos) << line;
    }
  }

  std::string readSecret(const std::string& name) const {
    const std::string db = core.layout.SecretkeepStateDir() + "/secrets.db";
    namespace accessor = secrets::vault;
    // Opens the committed database with an accessor of its own and the daemon's key, so the value
    // is read from the disk and not from anything the downloader still holds.
    auto v = accessor::NewEncryptedSecretsAccessor(db, accessor::NewLocalEdkAccessorWithPath(db, core.keys),
                                                   logging::GetLogger("vault-reader"));
    // Errors come back as text, so the caller's comparison fails and shows the reason.
    if (auto st = v->Init(); !st) return "error: " + st.error().Message();
    secrets::vault::GetSecretRequest q;
    q.Zrn = "zrn:zanth:secretkeep:eu-north-1:150987654321:secret:" + name;
    auto r = v->GetSecret(q);
    (void)v->Close();
    return r ? r->SecretValue : "error: " + r.error().Message();
  }
};

// A model's directory is named by the SHA-256 of its source ZRN, the extension, and its
// modification time from the group file. A model of another source or time thus gets another
// directory.
std::string nameOf(const Model& m) {
  return commons::Sha256Hex(m.storixZrn) + (m.storixZrn.ends_with(".zip") ? ".zip" : ".tar.gz") + "::5";
}

TEST_F(GroupDownloaderTest, AWholeGroupLandsCheckedAndUnpackedAndTheSameGroupAgainFetchesNothing) {
  using deployment::transfer::testing::File;
  const Fn fn = function("fn", {File("run.sh", "#!/bin/sh\necho hi\n", 0700)});
  const Model zip = model("m-zip", Format::Zip, {File("weights.bin", fg::testing::PatternBytes(200000, 1))});
  const Model tgz = model("m-tgz", Format::TarGz, {File("lib/labels.txt", "cat\ndog\n")},
                          R"({"GroupOwner":"65534","GroupPermission":"ro"})");
  // "s1" is the id the service is asked for, "db" the name the secret is read back by.
  const Secret sec = secret("s1", "db", "pw-first");
  const std::string group = groupJson({fn}, {zip, tgz}, {sec});
  ASSERT_TRUE(deploy("d1", group)) << log.Lines().back();

  // The function: unpacked, readable by all, its directory entered only by its group.
  EXPECT_EQ(ReadFile(lumoDir() + "/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(statOf(lumoDir()).st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(lumoDir()).st_gid, kRunAs);
  // The archive gives this file mode 0700, so 0755 shows that permissions are set by the
  // downloader and not taken from the archive.
  EXPECT_EQ(statOf(lumoDir() + "/run.sh").st_mode & 07777, 0755u);
  // A function's directory keeps its name when the code changes, so its confirmation file holds
  // the digest to compare with. A model's name already changes with its source and time, and its
  // confirmation file is empty.
  EXPECT_EQ(ReadFile(deployment::downloader::GetConfirmationFile(core.config.UserLumoSaveDirectory, kFnDir)), fn.sha);
  // The models: without an owner for everyone, with one for its group (read only).
  const std::string zipDir = core.config.UserMLModelSaveDirectory + "/" + nameOf(zip);
  const std::string tgzDir = core.config.UserMLModelPublicSaveDirectory + "/" + nameOf(tgz);
  EXPECT_EQ(ReadFile(zipDir + "/weights.bin"), fg::testing::PatternBytes(200000, 1));
  EXPECT_EQ(statOf(zipDir + "/weights.bin").st_mode & 07777, 0777u);
  EXPECT_EQ(ReadFile(tgzDir + "/lib/labels.txt"), "cat\ndog\n");
  // "ro" gives the file 0740, with read alone for the group, while the directory gets 0750, as a
  // directory cannot be entered without the execute bit.
  EXPECT_EQ(statOf(tgzDir + "/lib/labels.txt").st_mode & 07777, 0740u);
  EXPECT_EQ(statOf(tgzDir).st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(tgzDir).st_gid, kRunAs);
  EXPECT_EQ(ReadFile(deployment::downloader::GetConfirmationFile(core.config.UserMLModelSaveDirectory, nameOf(zip))), "");
  EXPECT_GT(hostCallsFor("m-zip.zip"), 3u);  // in ranged parts
  // The group file and the secrets are in place; the temporary files are gone.
  EXPECT_EQ(ReadFile(savedGroup()), group);
  EXPECT_EQ(statOf(savedGroup()).st_mode & 07777, 0600u);
  EXPECT_EQ(readSecret("db"), "pw-first");
  EXPECT_FALSE(fs::exists(core.config.TmpDirectory + "/group.json"));
  // The directory itself stays; only what was downloaded into it is gone.
  EXPECT_TRUE(fs::is_empty(core.config.ArtifactTmpDirectory));
  EXPECT_EQ(sleeps, 0);
  // The first call is the one for the deployment record. Its path must name the group and the
  // deployment.
  const auto first = cloud.Deployments().Calls().front();
  EXPECT_EQ(first.segments, (std::vector<std::string>{"ferngate", "groups", "g1", "deployments", "d1"}));
  EXPECT_EQ(first.agentHeader, version::ProductInfo(core.layout.CorePackageDir()));

  // The same group again: only the group file and the secret are fetched.
  const size_t calls = host.Calls().size();
  const size_t posts = artifactPosts();
  ASSERT_TRUE(deploy("d2", group));
  // The one call more is the group file. The function and the models are recognized by their
  // confirmation files, and the secret is not on this host.
  EXPECT_EQ(host.Calls().size(), calls + 1);
  ASSERT_EQ(artifactPosts(), posts + 1);
  // Secrets are asked for again on every deployment, even with an unchanged group, as a secret's
  // value can change without the group file changing.
  EXPECT_EQ(cloud.Deployments().Calls().back().body, R"({"artifactIds":["s1"]})");

  // New code under the same function ZRN is fetched again.
  const Fn changed = function("fn", {File("run.sh", "#!/bin/sh\necho changed\n", 0700)});
  ASSERT_TRUE(deploy("d3", groupJson({changed}, {zip, tgz}, {})));
  EXPECT_EQ(ReadFile(lumoDir() + "/run.sh"), "#!/bin/sh\necho changed\n");
  EXPECT_EQ(readSecret("db"), "pw-first");  // a group without secrets leaves the vault
  ExpectNoSecretsOrSignaturesLogged();
}

TEST_F(GroupDownloaderTest, TheRecordIsAskedForThreeTimesAndTheGroupFileFiveTimesWithPausesBetween) {
  // Exactly three failures are queued, so a fourth attempt would succeed and the deployment would
  // not fail as expected.
  for (int i = 0; i < 3; ++i) cloud.Deployments().Replies().Push({.status = 503, .body = R"({"message":"busy"})"});
  auto st = deploy("d1", "{}");
  ASSERT_FALSE(st);
  // rfind with position 0 looks at the start of the text only, so a result of 0 means that the
  // message begins with these words.
  EXPECT_EQ(st.error().Message().rfind("error while downloading: error occurred while getting deployment: ", 0), 0u)
      << st.error().Message();
  EXPECT_EQ(cloud.Deployments().Calls().size(), 3u);
  // Three attempts with a pause between each two. There is none after the last, where it would
  // only hold the failure back.
  EXPECT_EQ(sleeps, 2);

  sleeps = 0;
  for (int i = 0; i < 5; ++i) host.Replies().Push(ArtifactFault::Status(500));
  st = deploy("d2", "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("error while downloading: error while downloading the Group definition file: ", 0), 0u)
      << st.error().Message();
  EXPECT_EQ(st.error().Message().find("X-Sig"), std::string::npos);
  // The first deployment failed before it had a URL to fetch, so all five calls belong to this
  // one.
  EXPECT_EQ(host.Calls().size(), 5u);
  EXPECT_EQ(sleeps, 4);
  // The sixth would have come through: the fifth failure ends it.
  EXPECT_TRUE(deploy("d3", "{}"));
}

// A group file URL the client cannot use would fail the same way on every attempt: it is tried
// once, with no pause, and nothing reaches the host.
TEST_F(GroupDownloaderTest, AGroupFileURLThatCannotBeUsedIsTriedOnce) {
  host.Put("group-d", "{}");
  const std::string good = host.Url("group-d");  // https://127.0.0.1:<port>/artifacts/group-d?X-Sig=...
  const std::string afterScheme = good.substr(std::string("https://").size());
  // In turn: no TLS, an encoded zero byte in the user name, an encoded line break in the password,
  // control characters in an IPv6 zone, and no usable scheme. The fourth keeps the real port and
  // path, so the host part alone is wrong.
  const std::string cases[] = {
      "http://" + afterScheme,
      "https://u%00@" + afterScheme,
      "https://u:p%0A@" + afterScheme,
      "https://[::1%25%0a%1b%5b2J]" + afterScheme.substr(afterScheme.find(':')),
      "no scheme?X-Sig=abc",
  };
  int n = 0;
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    sleeps = 0;
    const std::string deployment = "d" + std::to_string(++n);
    cloud.Deployments().AddDeployment(kGroup, deployment, url);
    auto st = core.Deploy(deployment, options());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("error while downloading: error while downloading the Group definition file: ", 0),
              0u)
        << st.error().Message();
    // With no pause and no call to the host, the failure was decided from the URL itself.
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(hostCallsFor("group-d"), 0u);
  }
  // The same group at its usable URL comes.
  cloud.Deployments().AddDeployment(kGroup, "d-good", good);
  EXPECT_TRUE(core.Deploy("d-good", options())) << "the group at " << good;
}

TEST(RetryPause, IsTheBasePlusOrMinusTheJitterInWholeSeconds) {
  std::set<int> seen;
  // Comparing the whole set tests two things: no value lies outside 7 to 13, and both ends do come
  // up. With seven about equally likely values, 2,000 draws leave practically no chance of missing
  // one.
  for (int i = 0; i < 2000; ++i) seen.insert(RetryPauseSeconds(10, 3));
  EXPECT_EQ(seen, (std::set<int>{7, 8, 9, 10, 11, 12, 13}));
}

TEST_F(GroupDownloaderTest, AnArtifactThatFailsItsCheckIsFetchedAfreshOnEveryPassThenFailsTheDeployment) {
  using deployment::transfer::testing::File;
  // An old group file to recognize: if it still reads "{}" afterwards, the failed deployment did
  // not replace it.
  WriteFile(savedGroup(), "{}");
  Fn fn = function("fn", {File("run.sh", "x")});
  Model m = model("m", Format::Zip, {File("w", "x")});
  struct Case {
    std::string name;
    std::string group;
    std::string file;  // on the host
  };
  Fn badSha = fn;
  // 'A' becomes 'a' and every other first character becomes 'A', so the digest is sure to differ
  // and keeps its length.
  badSha.sha[0] = badSha.sha[0] == 'A' ? 'a' : 'A';  // only the letter case differs
  Model badMd5 = m;
  badMd5.md5 = std::string(32, '0');
  for (const Case& c : {Case{"sha", groupJson({badSha}, {}, {}), "fn.zip"}, Case{"md5", groupJson({}, {badMd5}, {}), "m.zip"}}) {
    SCOPED_TRACE(c.name);
    sleeps = 0;
    // Taken before each case, so the five fetches are counted as a difference.
    const size_t before = hostCallsFor(c.file);
    auto st = deploy("d-" + c.name, c.group);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("some or all of the artifacts in ["), std::string::npos) << st.error().Message();
    // Five passes, four pauses. The failed file may not be kept between passes, or the next one
    // would check the same bytes again and fetch nothing.
    EXPECT_EQ(sleeps, 4);
    EXPECT_EQ(hostCallsFor(c.file) - before, 5u);  // the file is fetched again on every pass
    EXPECT_EQ(ReadFile(savedGroup()), "{}");
    EXPECT_FALSE(fs::exists(lumoDir()));
  }
  // The error names only the artifacts that did not come. Why they were refused is told in the
  // log, so both checks are looked for there.
  EXPECT_TRUE(log.Contains("doesn't match with published"));
  EXPECT_TRUE(log.Contains("doesn't match with the expected"));
}

TEST_F(GroupDownloaderTest, AnArtifactLeftOutOfTheRepliesFailsAfterFivePassesAndWhatCameStays) {
  using deployment::transfer::testing::File;
  WriteFile(savedGroup(), "{}");
  const Fn fn = function("fn", {File("run.sh", "x")});
  Model missing = model("m", Format::Zip, {File("w", "x")});
  // The group file now asks for an id that was not registered, while the archive stays published
  // under "m". The replies simply lack it, which is no error of the request.
  missing.id = "m-gone";  // the service does not know it
  auto st = deploy("d1", groupJson({fn}, {missing}, {}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "error while processing: some or all of the artifacts in [m-gone] could not be downloaded with retries");
  EXPECT_EQ(sleeps, 4);
  EXPECT_EQ(artifactPosts(), 5u);
  // The last request names just the missing model: an artifact that came in an earlier pass is not
  // asked for again.
  EXPECT_EQ(cloud.Deployments().Calls().back().body, R"({"artifactIds":["m-gone"]})");
  // The function came, staged beside its place; nothing is in place.
  EXPECT_TRUE(deployment::downloader::StagedArtifactHolds(core.config.UserLumoSaveDirectory, kFnDir, fn.sha));
  EXPECT_FALSE(fs::exists(lumoDir()));
  EXPECT_EQ(ReadFile(savedGroup()), "{}");

  // The deployment again, with the model known: the staged function is used as it is.
  Model back = missing;
  // Only the id changes. The source ZRN, digest and size are still those of the published archive,
  // so this time the model can be fetched.
  back.id = "m";
  const size_t fnCalls = hostCallsFor("fn.zip");
  ASSERT_TRUE(deploy("d1", groupJson({fn}, {back}, {})));
  // The staged copy is matched by its digest, so a repeated deployment costs no second download of
  // what already came.
  EXPECT_EQ(hostCallsFor("fn.zip"), fnCalls);
  EXPECT_EQ(ReadFile(lumoDir() + "/run.sh"), "x");
  EXPECT_TRUE(deployment::downloader::ConfirmationFileHolds(core.config.UserLumoSaveDirectory, kFnDir, fn.sha));
}

// The group file goes in only after its secrets: a secret that never comes leaves the old group
// file and the old vault, though the functions before it are in place.
TEST_F(GroupDownloaderTest, ASecretThatNeverComesLeavesTheOldGroupFileAndVault) {
  using deployment::transfer::testing::File;
  WriteFile(savedGroup(), "{}");
  const std::string db = core.layout.SecretkeepStateDir() + "/secrets.db";
  fs::create_directories(core.layout.SecretkeepStateDir());
  // This is plain text and no database, so anything that opened it and wrote to it would change
  // it.
  WriteFile(db, "the old vault", 0600);
  const Fn fn = function("fn", {File("run.sh", "x")});
  // The secret is named in the group file but was not registered with the service, so no pass can
  // get it.
  auto st = deploy("d1", groupJson({fn}, {}, {{"s-gone", "zrn:zanth:secretkeep:eu-north-1:150987654321:secret:x"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "error while processing: some or all of the artifacts in [s-gone] could not be downloaded with retries");
  EXPECT_TRUE(deployment::downloader::StagedArtifactHolds(core.config.UserLumoSaveDirectory, kFnDir, fn.sha));
  EXPECT_EQ(ReadFile(savedGroup()), "{}");
  EXPECT_EQ(ReadFile(db), "the old vault");
  // Counts the directory's entries. One means that secrets.db is alone, with no half-made new
  // vault beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(core.layout.SecretkeepStateDir()), fs::directory_iterator()), 1);
}

TEST_F(GroupDownloaderTest, PlainHttpUrlsAreNeverFetched) {
  using deployment::transfer::testing::File;
  Fn fn = function("fn", {File("run.sh", "x")});
  std::string url = host.Url("fn.zip");
  // Replaces the five characters of "https" by "http". The rest of the URL stays good, so the
  // scheme alone is the reason for the refusal.
  url.replace(0, 5, "http");
  // Overwrites the record that function() registered. The archive stays on the host, so a client
  // that accepted the URL would show up in the calls.
  cloud.Deployments().AddArtifact("fn", deployment::downloader::EncodeGetArtifactsArtifact({"fn", url, nullptr}));
  auto st = deploy("d1", groupJson({fn}, {}, {}));
  ASSERT_FALSE(st);
  EXPECT_EQ(hostCallsFor("fn.zip"), 0u);

  url = host.Url("group-d2");
  url.replace(0, 5, "http");
  host.Put("group-d2", "{}");
  // The same rule for the group file's own URL. core.Deploy is called directly because deploy
  // would register the https URL again.
  cloud.Deployments().AddDeployment(kGroup, "d2", url);
  st = core.Deploy("d2", options());
  ASSERT_FALSE(st);
  EXPECT_EQ(hostCallsFor("group-d2"), 0u);
  ExpectNoSecretsOrSignaturesLogged();
  EXPECT_EQ(st.error().Message().find("X-Sig"), std::string::npos);
}

TEST_F(GroupDownloaderTest, AGroupThatTheDaemonCouldNotLoadFailsBeforeAnythingIsFetchedOrCommitted) {
  using deployment::transfer::testing::File;
  WriteFile(savedGroup(), "{}");
  const Fn fn = function("fn", {File("run.sh", "x")});
  const Secret sec = secret("s1", "db", "pw-x");
  // Unreadable, and valid only for a daemon that lets functions run as root.
  for (const auto& [group, cause] : std::vector<std::pair<std::string, std::string>>{
           {"not json", "invalid group.json"}, {groupJson({fn}, {}, {sec}, /*runAs=*/0), "configured to run as root"}}) {
    SCOPED_TRACE(group);
    auto st = deploy("d1", group);
    ASSERT_FALSE(st);
    // Both groups must fail at the same step, the loading of the downloaded file; the cause at the
    // end tells them apart.
    EXPECT_EQ(st.error().Message().rfind("error while processing: unable to load the group file downloaded: ", 0), 0u)
        << st.error().Message();
    EXPECT_NE(st.error().Message().find(cause), std::string::npos) << st.error().Message();
  }
  EXPECT_EQ(artifactPosts(), 0u);
  EXPECT_EQ(hostCallsFor("fn.zip"), 0u);
  // Not even the vault was made, so the check of the group comes before any work on secrets.
  EXPECT_EQ(vaults, 0);
  EXPECT_EQ(ReadFile(savedGroup()), "{}");
}

TEST_F(GroupDownloaderTest, AGroupWithoutSecretsLeavesTheVaultFileUntouched) {
  using deployment::transfer::testing::File;
  const std::string db = core.layout.SecretkeepStateDir() + "/secrets.db";
  fs::create_directories(core.layout.SecretkeepStateDir());
  WriteFile(db, "the old vault", 0600);
  const Fn fn = function("fn", {File("run.sh", "x")});
  ASSERT_TRUE(deploy("d1", groupJson({fn}, {}, {})));
  EXPECT_EQ(ReadFile(db), "the old vault");
  EXPECT_EQ(vaults, 0);
}

TEST_F(GroupDownloaderTest, AHostileArchiveIsRefusedAndNothingLandsOutsideItsDirectory) {
  using deployment::transfer::testing::File;
  WriteFile(savedGroup(), "{}");
  // The harmless entry comes first, so a part of the archive can be unpacked before the refusal
  // and has to be taken away again.
  const Fn fn = function("fn", {File("ok", "x"), File("../../escaped", "x")});
  auto st = deploy("d1", groupJson({fn}, {}, {}));
  ASSERT_FALSE(st);
  // Seen from the function's directory, the first ".." is the functions' directory and the second
  // its parent. The climbing name would therefore land in that parent; the next line looks one
  // level lower.
  EXPECT_FALSE(fs::exists(core.config.UserLumoSaveDirectory + "/../escaped"));
  EXPECT_FALSE(fs::exists(core.config.UserLumoSaveDirectory + "/escaped"));
  EXPECT_FALSE(fs::exists(lumoDir()));  // rolled back
  EXPECT_TRUE(log.Contains("Rolling back"));
  EXPECT_EQ(ReadFile(savedGroup()), "{}");
}

// The download phase changes nothing the running group uses: new code for a function it runs,
// a new model, the secrets and the group file wait beside their places until the commit, which
// puts each in whole (the file the new code no longer has is gone).
TEST_F(GroupDownloaderTest, NothingInPlaceChangesUntilTheCommit) {
  using deployment::transfer::testing::File;
  const Fn v1 = function("fn", {File("run.sh", "v1"), File("dropped.txt", "only in v1")});
  const Secret s1 = secret("s1", "db", "pw-one");
  const std::string g1 = groupJson({v1}, {}, {s1});
  ASSERT_TRUE(deploy("d1", g1));
  ASSERT_EQ(readSecret("db"), "pw-one");
  // Keeps the inode number, which tells the same directory from a new one with the same contents.
  const struct stat before = statOf(lumoDir());

  // Publishes v2 under the id of v1, which is in place by now. v2 lacks dropped.txt, so a merge of
  // the two could be told from a replacement.
  const Fn v2 = function("fn", {File("run.sh", "v2")});
  const Model m = model("m", Format::Zip, {File("w", "weights")});
  const Secret s2 = secret("s1", "db", "pw-two");
  const std::string g2 = groupJson({v2}, {m}, {s2});
  ASSERT_TRUE(deploy("d2", g2, /*andCommit=*/false)) << log.Lines().back();
  EXPECT_EQ(ReadFile(lumoDir() + "/run.sh"), "v1");
  EXPECT_EQ(ReadFile(lumoDir() + "/dropped.txt"), "only in v1");
  // An unchanged inode means that the directory was not even swapped for an equal one while the
  // download ran.
  EXPECT_EQ(statOf(lumoDir()).st_ino, before.st_ino);
  EXPECT_TRUE(deployment::downloader::ConfirmationFileHolds(core.config.UserLumoSaveDirectory, kFnDir, v1.sha));
  EXPECT_FALSE(fs::exists(core.config.UserMLModelSaveDirectory + "/" + nameOf(m)));
  EXPECT_EQ(ReadFile(savedGroup()), g1);
  // The new value has been fetched but the vault still answers with the old one: the secrets were
  // written to a staged vault.
  EXPECT_EQ(readSecret("db"), "pw-one");

  // Called directly, in place of the agent, and with nothing from the downloader but its record
  // file.
  auto c = deployment::commit::Commit(core.config.DeploymentRecordFile, "d2");
  ASSERT_EQ(c.outcome, deployment::commit::Outcome::Committed) << c.status.error().Message();
  EXPECT_EQ(ReadFile(lumoDir() + "/run.sh"), "v2");
  // The new directory takes the place of the old one as a whole, so a file that only the old code
  // had does not live on.
  EXPECT_FALSE(fs::exists(lumoDir() + "/dropped.txt"));
  EXPECT_EQ(statOf(lumoDir()).st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(lumoDir()).st_gid, kRunAs);
  EXPECT_TRUE(deployment::downloader::ConfirmationFileHolds(core.config.UserLumoSaveDirectory, kFnDir, v2.sha));
  EXPECT_EQ(ReadFile(core.config.UserMLModelSaveDirectory + "/" + nameOf(m) + "/w"), "weights");
  EXPECT_EQ(ReadFile(savedGroup()), g2);
  EXPECT_EQ(statOf(savedGroup()).st_mode & 07777, 0600u);
  EXPECT_EQ(readSecret("db"), "pw-two");
  // Nothing staged or set aside is left.
  for (const std::string& dir : {core.config.UserLumoSaveDirectory, core.config.SaveDirectory,
                                 core.config.UserMLModelSaveDirectory, core.layout.SecretkeepStateDir()}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      EXPECT_FALSE(name.starts_with(".deploy_new_") || name.starts_with(".deploy_old_")) << dir << "/" << name;
    }
  }
}

// New code for a running function that the unpacking refuses: the function's directory and
// confirmation stay as they were, and nothing of the refused code is left.
TEST_F(GroupDownloaderTest, RefusedNewCodeLeavesTheFunctionInPlaceAsItWas) {
  using deployment::transfer::testing::File;
  const Fn v1 = function("fn", {File("run.sh", "v1")});
  ASSERT_TRUE(deploy("d1", groupJson({v1}, {}, {})));
  const std::string g1 = ReadFile(savedGroup());
  // Two reasons for a refusal: a name that leaves the directory, and a file with the set-user-ID
  // bit (04000). In both, "evil" comes first under the name of the running script, so code
  // unpacked straight into place would show.
  for (const auto& [id, entries] : std::vector<std::pair<std::string, std::vector<deployment::transfer::testing::Entry>>>{
           {"climbs", {File("run.sh", "evil"), File("../../escaped", "x")}},
           {"setuid", {File("run.sh", "evil"), File("suid", "x", 04755)}}}) {
    SCOPED_TRACE(id);
    // Uses the id "fn" again, so the bad code is meant for the function that is already in place.
    const Fn bad = function("fn", entries);
    auto st = deploy("d-" + id, groupJson({bad}, {}, {}));
    ASSERT_FALSE(st);
    EXPECT_EQ(ReadFile(lumoDir() + "/run.sh"), "v1");
    EXPECT_TRUE(deployment::downloader::ConfirmationFileHolds(core.config.UserLumoSaveDirectory, kFnDir, v1.sha));
    EXPECT_EQ(ReadFile(savedGroup()), g1);
    // The refusal clears its own staged directory, so a later deployment cannot take the refused
    // code for code that is ready.
    EXPECT_FALSE(fs::exists(deployment::commit::StagedPath(lumoDir())));
    EXPECT_FALSE(fs::exists(core.config.UserLumoSaveDirectory + "/../escaped"));
  }
}

TEST_F(GroupDownloaderTest, ATemporaryDirectoryOthersCouldWriteIsMadeAgainAndASharedOneRefused) {
  using deployment::transfer::testing::File;
  const Fn fn = function("fn", {File("run.sh", "x")});
  const std::string t = core.config.TmpDirectory;
  fs::create_directories(t);
  ::chmod(t.c_str(), 0777);
  // A file put there by somebody else. If it is gone afterwards, the directory was made anew and
  // did not just get a new mode.
  WriteFile(t + "/planted", "x");
  ASSERT_TRUE(deploy("d1", groupJson({fn}, {}, {})));
  EXPECT_EQ(statOf(t).st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(t + "/planted"));

  // A link in its place goes; what it pointed at stays as it was.
  fs::remove_all(t);
  fs::create_directories(tmp / "elsewhere");
  WriteFile(tmp / "elsewhere/keep", "x");
  // The link points at a directory with a file in it. A removal that followed the link would
  // delete that file.
  fs::create_directory_symlink(tmp / "elsewhere", t);
  ASSERT_TRUE(deploy("d-link", groupJson({fn}, {}, {})));
  EXPECT_FALSE(fs::is_symlink(t));
  // statOf does not follow links, so mode 0700 belongs to a real directory that now stands where
  // the link was.
  EXPECT_EQ(statOf(t).st_mode & 07777, 0700u);
  EXPECT_EQ(ReadFile(tmp / "elsewhere/keep"), "x");

  ::chmod(t.c_str(), 01777);
  WriteFile(t + "/planted", "x");
  // With the sticky bit (01000) the directory counts as shared. It is refused and not emptied,
  // because the files in it may belong to others; the planted file proves that nothing was
  // removed.
  auto st = deploy("d2", groupJson({fn}, {}, {}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error while running setup for download: unable to create download directory: "
                                  "the temporary directory " + t + " is shared with other users");
  EXPECT_TRUE(fs::exists(t + "/planted"));
}

// Sizes come from the group file: ones that add up past 64 bits, or a negative one, fail the
// deployment before anything is fetched, rather than wrapping into a small sum that passes.
TEST_F(GroupDownloaderTest, ArtifactSizesThatOverflowOrAreNegativeFailTheDeploymentBeforeAnyFetch) {
  using deployment::transfer::testing::File;
  WriteFile(savedGroup(), "{}");
  Model a = model("m-a", Format::Zip, {File("w", "a")});
  Model b = model("m-b", Format::Zip, {File("w", "b")});
  // In 64 bits the largest value plus 2 wraps round to 1, a sum that would fit on every disk. The
  // addition itself has to notice it.
  a.length = std::numeric_limits<uint64_t>::max();
  b.length = 2;
  Model huge = a;
  // 2 to the power of 62 does not overflow, so this case gets past the addition and has to fail
  // against the free space.
  huge.length = uint64_t{1} << 62;
  std::string negative = groupJson({function("fn", {File("run.sh", "x")})}, {}, {});
  const size_t at = negative.find("\"CodeSize\":");
  ASSERT_NE(at, std::string::npos);
  // Replaces the text from the key up to the next comma, so the rest of the function's definition
  // stays valid and the size is the only thing wrong.
  negative.replace(at, negative.find(',', at) - at, "\"CodeSize\":-1");
  struct Case {
    std::string what, group, error;
  };
  const std::string context =
      "error while processing: error occurred while checking if disk space is available to download artifacts: ";
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"a sum past 64 bits", groupJson({}, {a, b}, {}),
            context + "the artifacts' sizes add up to more than 18446744073709551615 bytes"},
           {"one size larger than the disk", groupJson({}, {huge}, {}),
            context + "Insufficient disk space: Available space: "},
           {"a negative code size", negative, std::string("error while processing: invalid CodeSize -1 of lumo ") + kFnZrn},
       }) {
    SCOPED_TRACE(c.what);
    auto st = deploy("d" + std::to_string(++n), c.group);
    ASSERT_FALSE(st);
    // Only the beginning is compared, as the message about disk space goes on with figures that
    // depend on the machine.
    EXPECT_EQ(st.error().Message().substr(0, c.error.size()), c.error) << st.error().Message();
  }
  EXPECT_EQ(artifactPosts(), 0u);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(ReadFile(savedGroup()), "{}");
}

// A few hundred kilobytes that unpack to hundreds of megabytes, as a function and as a model, and
// a function whose entry climbs out: each archive is refused for what it holds (the room the disk
// has, here made small; the bound in proportion to its size; the entry's name), the deployment
// fails at once with that reason instead of fetching it again, and what the unpack wrote is gone.
TEST_F(GroupDownloaderTest, RefusedArchivesFailTheDeploymentAtOnceWithTheirReason) {
  using deployment::transfer::testing::File;
  using deployment::transfer::testing::Zeros;
  // 16 MiB, a quarter of the 64 MiB of zeros in each archive, so the unpacking has to be stopped
  // on the way.
  constexpr uint64_t kRoom = 16 << 20;
  auto trust = httpclient::NewTlsConfig({.caFile = cloud.Ca().CaFile()});
  ASSERT_TRUE(trust);
  // Makes utilities in which one limit at a time decides. For the small disk, statFs reports 4,096
  // free blocks of 4,096 bytes, which is 16 MiB, with no reserve held back and the ratio at 0, so
  // the room is what the message names. Otherwise the real disk counts and the floor is lowered to
  // 1 MiB, so that 200 times the archive's size becomes the limit.
  auto utilsWith = [&](bool smallDisk) {
    deployment::transfer::FileUtilsOptions o;
    if (smallDisk) {
      o.statFs = [](const std::string&) -> Result<deployment::transfer::DiskStats> {
        return deployment::transfer::DiskStats{kRoom / 4096, 4096};
      };
      o.unpackReserve = 0;
      o.unpackRatio = 0;
    } else {
      o.unpackFloor = 1 << 20;
    }
    return deployment::transfer::NewFileUtils(httpclient::GenerateHttpClient(*trust, 0s), o);
  };
  WriteFile(savedGroup(), "{}");

  const Fn fn = function("fn-bomb", {File("run.sh", "x"), Zeros("zeros", 64 << 20)});
  const Model m = model("m", Format::TarGz, {Zeros("zeros", 64 << 20)});
  const Fn climbs = function("fn-climbs", {File("run.sh", "x"), File("../../escaped", "x")});
  // The archives together are under 2 MiB, so their download alone gives no hint of what they
  // unpack to. For the ratio to stop 64 MiB, the function's archive must be below about 335,000
  // bytes (64 MiB divided by 200).
  ASSERT_LT(fn.size + m.length, 2u << 20);
  struct Case {
    std::string what, group, id;
    bool smallDisk;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"function on a small disk", groupJson({fn}, {}, {}), fn.id, true,
       fmt::format("the archive expands past the {} bytes its destination may take", kRoom)},
      {"model on a small disk", groupJson({}, {m}, {}), m.id, true,
       fmt::format("the archive expands past the {} bytes its destination may take", kRoom)},
      {"function past its ratio", groupJson({fn}, {}, {}), fn.id, false,
       fmt::format("the archive expands past {} bytes, the most an archive of {} bytes may unpack to (200 times its "
                   "size, at least 1048576 bytes)",
                   200 * fn.size, fn.size)},
      {"function whose entry climbs out", groupJson({climbs}, {}, {}), climbs.id, false,
       "refusing archive entry \"../../escaped\": name climbs out with \"..\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Core.Deploy hands these utilities to each new downloader, so the swap takes effect with the
    // next deployment.
    core.utils = utilsWith(c.smallDisk);
    log.appender().Clear();
    sleeps = 0;
    const size_t posts = artifactPosts();
    auto st = deploy("d" + std::to_string(++n), c.group);
    ASSERT_FALSE(st);
    const std::string& text = st.error().Message();
    EXPECT_NE(text.find("the archive of artifact " + c.id + " is refused: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    // This is the message of a deployment that used up its passes. A refused archive would be
    // refused again, so its own reason must come through instead.
    EXPECT_EQ(text.find("could not be downloaded with retries"), std::string::npos) << text;
    EXPECT_TRUE(st.error().Is(deployment::transfer::kArchiveRefusedErr));
    // One request and no pause: the first refusal ended the deployment.
    EXPECT_EQ(artifactPosts(), posts + 1);
    EXPECT_EQ(sleeps, 0);
  }
  EXPECT_FALSE(fs::exists(lumoDir()));
  EXPECT_FALSE(fs::exists(core.config.UserMLModelSaveDirectory + "/" + nameOf(m)));
  EXPECT_FALSE(fs::exists(tmp / "escaped"));
  uint64_t used = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    struct stat st{};
    // st_blocks counts units of 512 bytes that are really allocated, whatever the file's nominal
    // size is. An entry that vanishes during the walk is left out.
    if (::lstat(e.path().c_str(), &st) == 0) used += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  // The source archives are under the same root and count too, which is why the limit is not 0.
  // What one refused unpacking could write, up to 16 MiB on the small disk, would go over it if
  // left behind.
  EXPECT_LT(used, 8u << 20);
  EXPECT_EQ(ReadFile(savedGroup()), "{}");
}

// ---- a deployment killed part-way through a model ----------------------------------------------

// Run in a child process by the test below (never on its own): one deployment as the
// environment says.
TEST(GroupDownloaderChild, DISABLED_Deploy) {
  // A child process shares no objects with the test, so the core is built again from the
  // environment, on the same root directory and against the servers that run in the parent.
  Core core(std::getenv("FG_GD_ROOT"), std::getenv("FG_GD_CA"), std::getenv("FG_GD_ENDPOINT"),
            coreLoader(std::getenv("FG_GD_CLOUD_DIR"), std::getenv("FG_GD_CRYPTO")));
  (void)core.Deploy(std::getenv("FG_GD_DEPLOYMENT"), {.retrySleep = [](int, int) {}});
}

TEST_F(GroupDownloaderTest, ADeploymentKilledInAModelFetchesAtMostOnePartAgain) {
  using deployment::transfer::testing::File;
  constexpr size_t kParts = 8;
  const Model m = model("m", Format::Zip, {File("w", fg::testing::PatternBytes(kPart * kParts, 7), 0644)});
  // Makes sure that the archive did not shrink in packing. With fewer parts, the scripted stall
  // would not fall in the middle of the download.
  ASSERT_GT(m.length, kPart * (kParts - 1));
  const std::string group = groupJson({}, {m}, {});
  // Published by hand because deploy would run the deployment in this process, and it has to run
  // in one that can be killed.
  host.Put("group-d1", group);
  cloud.Deployments().AddDeployment(kGroup, "d1", host.Url("group-d1"));
  // The group file and three parts, then a part that stops half-way until the child is killed.
  for (int i = 0; i < 4; ++i) host.Replies().Push(ScriptedReply::Own());
  // Request 1 is the group file and requests 2 to 4 are the first three parts, so this reply goes
  // to the fourth part. The 60 seconds outlast the wait below, so the part cannot finish before
  // the kill.
  host.Replies().Push(ArtifactFault::StallMidBody(kPart / 2, 60s));

  char self[4096] = {};
  // readlink does not end the text with a zero. The buffer is zeroed and one byte is held back, so
  // the path is terminated at any length.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  fg::testing::ChildOptions o;
  o.env = {{"FG_GD_CLOUD_DIR", cloud.Dir()}, {"FG_GD_CRYPTO", cloud.CryptoConfigJson()},
           {"FG_GD_ROOT", tmp.path()},       {"FG_GD_CA", cloud.Ca().CaFile()},
           {"FG_GD_ENDPOINT", cloud.HttpEndpoint()}, {"FG_GD_DEPLOYMENT", "d1"}};
  o.out = fg::testing::ChildOptions::Sink::Null;
  // The child is this same test program, told to run just the disabled test above.
  fg::testing::ChildProgram child(
      {self, "--gtest_filter=GroupDownloaderChild.DISABLED_Deploy", "--gtest_also_run_disabled_tests"}, o);
  // The fifth call is the stalled one. Once it has arrived, the three parts before it have been
  // answered in full.
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return host.CallCount() == 5; }, 20s));
  child.Kill();
  // An exit code of 0 would mean that the child finished normally, and the rest of the test would
  // then prove nothing.
  ASSERT_FALSE(child.Wait(5s) == std::optional<int>(0));

  const size_t before = host.Calls().size();
  ASSERT_TRUE(core.Deploy("d1", options())) << log.Lines().back();
  std::vector<std::string> ranges;
  for (size_t i = before; i < host.Calls().size(); ++i)
    if (host.Calls()[i].name == "m.zip") ranges.push_back(host.Calls()[i].range);
  // The pattern fills eight parts and the zip's own headers spill into a ninth. Three were saved
  // before the kill, so six requests are left.
  ASSERT_EQ(ranges.size(), kParts + 1 - 3);  // the part in progress and the ones never asked for
  // The first range is bytes 196608 to 262143, the whole fourth part: the half that had already
  // arrived is not used.
  EXPECT_EQ(ranges.front(), fmt::format("bytes={}-{}", 3 * kPart, 4 * kPart - 1));
  // Compares the complete contents, so the parts of the two processes must have been joined in the
  // right places.
  EXPECT_EQ(ReadFile(core.config.UserMLModelSaveDirectory + "/" + nameOf(m) + "/w"), fg::testing::PatternBytes(kPart * kParts, 7));
}

}  // namespace
}  // namespace fg::deployment::groupdownloader
