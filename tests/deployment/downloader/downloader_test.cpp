// The builders' checks, the confirmation file names, the reply's records and the secret
// downloader's hand-over to the vault. Whole downloads run in the group downloader's tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deployment/downloader/downloader.h"
#include "deployment/transfer/archives.h"
#include "fileaccess/file_access.h"
#include "httpclient/httpclient.h"
#include "support/files.h"
#include "support/peer_text.h"
#include "support/temp_dir.h"

namespace fg::deployment::downloader {
namespace {

using namespace std::chrono_literals;
using secrets::downloader::PersistSecretRequest;

// Checks the artifact downloaders one at a time, without a server. The helpers hand out builders
// that are complete but for what a test changes; a builder takes a record of the service's reply
// through CollectArgs and only then makes a downloader in Build. Where a test needs a downloaded
// file, it runs Setup, puts the file where the download would have left it and calls Process, so
// the checksum check and the unpacking run on their own. The secret tests go from the reply's JSON
// to a recording vault.
const std::string kModelName = std::string(64, 'a') + ".zip::17";

// The client gets no TLS settings, as the tests here use these utilities to fill the builder's
// field, to hash local files and to process files already in place.
std::shared_ptr<deployment::transfer::Utils> anyUtils() {
  return deployment::transfer::NewFileUtils(httpclient::GenerateHttpClient(nullptr, 1s));
}

// Returns the message of a refused Build, or "" when it succeeded, so one comparison covers both
// outcomes. CollectArgs has to run first, because the artifact's id and URL reach the builder
// through it.
std::string buildError(ArtifactDownloadBuilder& b, const std::string& url = "https://h/a?X-Sig=s") {
  GetArtifactsArtifact a;
  a.ArtifactId = "a1";
  a.ArtifactUrl = url;
  b.CollectArgs(a);
  auto d = b.Build();
  return d ? "" : d.error().Message();
}

// The name serves as artifact name and save name alike. "/s" and "/t" need not exist for a test
// that stops at Build; a test that goes on to Setup replaces both.
MLModelArtifactDownloaderBuilder model(platform::FileMode perm, const std::string& name = kModelName) {
  MLModelArtifactDownloaderBuilder b;
  b.WithArtifactName(name).WithSaveFileName(name).WithArtifactId("a1").WithSaveDir("/s").WithTmpDir("/t");
  b.WithUid(0).WithGid(0).WithPermission(perm).WithFileUtils(anyUtils());
  return b;
}

// The save name is the ZRN with its colons turned into dots. An empty sha counts as a missing one,
// which a test below relies on.
LumoArtifactDownloaderBuilder lumo(const std::string& sha) {
  LumoArtifactDownloaderBuilder b;
  b.WithArtifactName("zrn:zanth:lumo:r:1:function:f:1").WithSaveFileName("zrn.zanth.lumo.r.1.function.f.1");
  b.WithArtifactId("a1").WithSaveDir("/s").WithTmpDir("/t").WithUid(1).WithGid(0).WithCodeSha256(sha);
  b.WithFileUtils(anyUtils());
  return b;
}

TEST(ArtifactBuilders, RefuseWhatCannotBeDownloadedSafely) {
  auto ok = model(0740);
  EXPECT_EQ(buildError(ok), "");
  // 0750 adds just the group's execute bit (0010) to the 0740 accepted above, and that is enough
  // to be refused. The message spells the mode out with letters.
  auto groupWritable = model(0750);
  EXPECT_EQ(buildError(groupWritable), "unsupported permission: -rwxr-x---");
  auto badName = model(0777, "model.zip");
  EXPECT_EQ(buildError(badName), "Error while extracting the file type of the ML Model zrn model.zip");
  auto noUrl = model(0760);
  EXPECT_EQ(buildError(noUrl, ""), "missing valid download url");
  auto fn = lumo("c2hh");
  EXPECT_EQ(buildError(fn), "");
  auto noSha = lumo("");
  EXPECT_EQ(buildError(noSha), "missing valid artifact code SHA256");
  // Built by hand because lumo() sets a group. There WithGid(0) passes, so 0 is a valid owner, and
  // only leaving WithGid out is an error.
  LumoArtifactDownloaderBuilder noGid;
  noGid.WithArtifactName("f").WithSaveFileName("f").WithArtifactId("a").WithSaveDir("/s").WithTmpDir("/t");
  noGid.WithUid(0).WithCodeSha256("x").WithFileUtils(anyUtils());
  EXPECT_EQ(buildError(noGid), "missing valid artifact group owner ID");
  SecretDownloaderBuilder secret;
  EXPECT_EQ(buildError(secret), "missing expected SecretDownloader object for Secretkeep secret artifact");
}

// The published checksum is the group document's: a downloaded file that does not match it is
// refused with the checksum escaped and cut, as the error goes to the log and the status report.
TEST(ArtifactDownloaders, AHostilePublishedChecksumShowsEscapedAndCut) {
  constexpr std::size_t kMaxErrorText = 8 * 1024;
  struct Case {
    std::string name;
    // Makes a fresh builder for each pair of directory and checksum, as every hostile text is
    // tried in a temporary directory of its own.
    std::function<std::unique_ptr<ArtifactDownloadBuilder>(const std::string& dir, const std::string& sum)> builder;
    std::string_view tmpFileName;
  };
  const std::vector<Case> cases = {
      {"a function's SHA-256", [](const std::string& dir, const std::string& sum) {
         auto b = std::make_unique<LumoArtifactDownloaderBuilder>(lumo(sum));
         b->WithSaveDir(dir + "/s").WithTmpDir(dir + "/t");
         return std::unique_ptr<ArtifactDownloadBuilder>(std::move(b));
       }, kLumoTmpFileName},
      {"a model's MD5", [](const std::string& dir, const std::string& sum) {
         auto b = std::make_unique<MLModelArtifactDownloaderBuilder>(model(0740));
         b->WithSaveDir(dir + "/s").WithTmpDir(dir + "/t").WithPartSize(1024).WithContentMD5(sum);
         return std::unique_ptr<ArtifactDownloadBuilder>(std::move(b));
       }, kMLModelTmpFileName},
  };
  for (const auto& c : cases) {
    for (const auto& hostile : fg::testing::HostileTexts()) {
      SCOPED_TRACE(c.name + ", " + hostile.name);
      fg::testing::TempDir dir("fg-downloader");
      auto b = c.builder(dir.path(), hostile.text);
      b->CollectArgs(GetArtifactsArtifact{.ArtifactId = "a1", .ArtifactUrl = "https://h/a"});
      auto d = b->Build();
      // Build takes the hostile checksum as it is. The refusal expected here comes from Process,
      // when the file is compared with it.
      ASSERT_TRUE(d) << d.error().Message();
      // Setup goes before the file is planted: it prepares the download folder, and would
      // otherwise run over a file that is already there.
      ASSERT_TRUE((*d)->Setup());
      // As if downloaded: Process checks the file against the checksum first.
      const std::string saveFileName = c.tmpFileName == kLumoTmpFileName ? "zrn.zanth.lumo.r.1.function.f.1" : kModelName;
      fg::testing::WriteFile(dir / ("t/" + saveFileName + "/" + std::string(c.tmpFileName)), "not the code");
      auto st = (*d)->Process();
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find("doesn't match"), std::string::npos) << st.error().Message().substr(0, 300);
      // ErrorTextFault gives "" when it finds nothing wrong with the text, so a failure here
      // prints what the fault was.
      EXPECT_EQ(fg::testing::ErrorTextFault(st.error(), kMaxErrorText, hostile.text), "");
    }
  }
}

// Counts the folders of a chain of "d" below dir, one descriptor at a time; 0 when dir is gone.
size_t chainDepth(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t depth = 1;
  // Opens the next folder before closing the present one, so two descriptors are open at most and
  // no long path is built. The count starts at 1 for dir itself: dir/d/d gives 1, then 2, then 3,
  // and the failed third openat ends it. O_NOFOLLOW makes a link end the chain too.
  for (int next; (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0; ++depth) {
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  return depth;
}

// What an unpacking left when the daemon went down in the middle of it: a chain of folders made
// relative to the last one, deeper than any path can name.
void plantChain(const std::string& top, size_t levels) {
  // ASSERT_* returns from this function alone, which is why callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. mkdir makes one level and fails on a folder that exists, so the
  // parent must be there and top must not.
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << top;
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t made = fg::testing::MakeFolderChain(fd, levels);
  ::close(fd);
  // Compared after the close, so that a short chain does not leave the descriptor open.
  ASSERT_EQ(made, levels);
}

// A function's code whose archive holds an entry 20,000 folders deep, over what a crash left
// staged: the archive is refused with nothing staged left behind, and the next code unpacks.
TEST(ArtifactDownloaders, ADeepEntryIsRefusedAndNeitherItNorAnEarlierStagedTreeStays) {
  namespace tt = deployment::transfer::testing;
  // /dev/shm is held in memory on Linux, which keeps making and removing tens of thousands of
  // folders off the disk.
  fg::testing::TempDir dir("fg-downloader", {.parent = "/dev/shm"});
  const std::string saveFileName = "zrn.zanth.lumo.r.1.function.f.1";
  // The staged tree lies beside the function's final place, under the same name with a prefix.
  const std::string staged = dir / ("s/" + std::string(deployment::commit::kStagedPrefix) + saveFileName);
  const std::string packed = dir / ("t/" + saveFileName + "/" + std::string(kLumoTmpFileName));
  ASSERT_EQ(::mkdir((dir / "s").c_str(), 0755), 0);
  // 16,000 levels of "d/" make a path of 32,000 bytes, well past the 4,096 that Linux takes in one
  // call, so a removal by full path could not reach the bottom.
  ASSERT_NO_FATAL_FAILURE(plantChain(staged, 16000));

  // The code is made first, to know its checksum, and put in place after Setup made its folder.
  auto process = [&](const std::vector<tt::Entry>& entries) -> Status {
    const std::string archive = dir / "code.zip";
    tt::WriteArchive(archive, tt::Format::Zip, entries);
    // The true checksum is handed to the builder, so Process gets past that check and the outcome
    // depends on the unpacking.
    auto sum = anyUtils()->CalculateSha256(archive);
    if (!sum) return Fail(sum.error());
    auto b = lumo(*sum);
    b.WithSaveDir(dir / "s").WithTmpDir(dir / "t");
    b.CollectArgs(GetArtifactsArtifact{.ArtifactId = "a1", .ArtifactUrl = "https://h/a"});
    auto d = b.Build();
    if (!d) return Fail(d.error());
    if (auto st = (*d)->Setup(); !st) return st;
    // The archive was written inside the same temporary directory, so the rename stays on one file
    // system.
    if (::rename(archive.c_str(), packed.c_str()) != 0) return Fail(PathError("rename", archive));
    return (*d)->Process();
  };

  std::string deep;
  // 20,000 times two characters is a name of 40,000 bytes, which still fits the 16-bit name length
  // of a zip entry (65,535 at most).
  for (int i = 0; i < 20000; ++i) deep += "d/";
  // A harmless entry comes before the deep one, so a refusal that left part of the archive
  // unpacked would show in the staged folder.
  auto st = process({tt::File("main.py", "print(1)"), tt::File(deep + "f", "deep")});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(deployment::transfer::kArchiveRefusedErr)) << st.error().Message().substr(0, 400);
  EXPECT_EQ(chainDepth(staged), 0u);
  EXPECT_EQ(::access((dir / ("s/" + saveFileName)).c_str(), F_OK), -1);

  // Planting again works only because the refused run removed the staged folder: mkdir would fail
  // on one still there.
  ASSERT_NO_FATAL_FAILURE(plantChain(staged, 16000));
  st = process({tt::File("main.py", "print(2)")});
  ASSERT_TRUE(st) << st.error().Message();
  // Process leaves the code in the staged folder. Putting it in its final place is not part of
  // this step.
  EXPECT_EQ(fg::testing::ReadFile(staged + "/main.py"), "print(2)");
  // The planted chain is gone from beside the new file: the old staged tree was cleared, not
  // unpacked over.
  EXPECT_EQ(chainDepth(staged + "/d"), 0u);
  ASSERT_TRUE(fileaccess::RemoveAll(dir.path() + "/s"));
}

TEST(ConfirmationFile, IsNamedByTheMd5OfTheArtifactsName) {
  // md5("abc") = 900150983cd24fb0d6963f7d28e17f72
  EXPECT_EQ(GetConfirmationFile("/d", "abc"), "/d/.deploy_complete_900150983cd24fb0d6963f7d28e17f72");
  // A folder that does not exist counts as "no confirmation", with no error to handle.
  EXPECT_FALSE(confirmationFileExists("/nonexistent-dir", "abc"));
}

// Records what the vault is handed.
class RecordingVault : public secrets::downloader::ISecretDownloader {
 public:
  // One element for each PersistSecrets call, which tells one call with two versions from two
  // calls with one version each.
  std::vector<std::vector<PersistSecretRequest>> calls;
  void CleanUp() override {}
  Status Flip() override { return Ok(); }
  Status Init() override { return Ok(); }
  Status PersistSecrets(const std::vector<PersistSecretRequest>& r) override {
    calls.push_back(r);
    return Ok();
  }
  Status Recover() override { return Ok(); }
  Result<std::string> Seal() override { return std::string("/sealed"); }
};

// The reply lists v2 before v1, so neither the id nor the creation date gives the order in which
// they arrive: it is the reply's own.
TEST(SecretArtifact, TheReplysVersionsGoToTheVaultInOneCallInOrder) {
  const std::string reply =
      R"({"Artifacts":[{"artifactId":"s1","SecretkeepSecret":{"SecretZRN":"zrn:s:db","SecretName":"db","Versions":[)"
      R"({"VersionId":"v2","VersionStages":["ZANTHCURRENT"],"SecretString":"pw-two","CreatedDate":2},)"
      R"({"VersionId":"v1","VersionStages":[],"SecretBinary":"AAEC","CreatedDate":1}]}},{"artifactId":"x"}]})";
  auto parsed = ParseGetArtifactsResponse(reply);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_EQ(parsed->Artifacts.size(), 2u);
  EXPECT_FALSE(parsed->Artifacts[1].SecretkeepSecret);

  auto vault = std::make_shared<RecordingVault>();
  SecretDownloaderBuilder b;
  b.WithArtifactName("zrn:secret-artifact").WithSecretDownloaderI(vault);
  b.CollectArgs(parsed->Artifacts[0]);
  auto d = b.Build();
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(downloader::Run(**d));
  ASSERT_EQ(vault->calls.size(), 1u);
  const auto& r = vault->calls[0];
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].SecretZrn, "zrn:s:db");
  EXPECT_EQ(r[0].VersionId, "v2");
  EXPECT_EQ(r[0].SecretString, "pw-two");
  EXPECT_EQ(r[1].VersionId, "v1");
  // Four base64 characters carry three bytes, here 0, 1 and 2. The length is given because a
  // string built from the bare literal would end at its first zero byte and be empty.
  EXPECT_EQ(r[1].SecretBinary, std::string("\x00\x01\x02", 3));

  // The record written back reads the same.
  auto again = ParseGetArtifactsResponse(R"({"Artifacts":[)" + EncodeGetArtifactsArtifact(parsed->Artifacts[0]) + "]}");
  // The second parse runs on encoded output, so the binary value has to be turned back into base64
  // on the way out to come through unchanged.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Artifacts[0].SecretkeepSecret->Versions[1].SecretBinary, r[1].SecretBinary);
}

TEST(SecretArtifact, AnUnreadableReplyIsToldByItsSizeNeverByItsText) {
  // Three ways to be unreadable, each with the marker in it: JSON cut off inside a string, a
  // binary value that is not base64, and a number where the secret's object belongs, with the
  // marker in the URL's signature.
  for (std::string reply : {
           std::string(R"({"Artifacts":[{"artifactId":"s1","SecretkeepSecret":{"Versions":[{"SecretString":"pw-LEAK")"),
           std::string(R"({"Artifacts":[{"artifactId":"s1","SecretkeepSecret":{"Versions":[{"SecretString":"pw-LEAK",)"
                       R"("SecretBinary":"not base64 pw-LEAK"}]}}]})"),
           std::string(R"({"Artifacts":[{"artifactId":"s1","artifactUrl":"https://h/x?X-Sig=pw-LEAK","SecretkeepSecret":7}]})"),
       }) {
    auto parsed = ParseGetArtifactsResponse(reply);
    ASSERT_FALSE(parsed) << reply;
    EXPECT_EQ(parsed.error().Message().find("LEAK"), std::string::npos) << parsed.error().Message();
    // The size is what is left to tell replies apart in a log, so the message must give the exact
    // number of bytes.
    EXPECT_NE(parsed.error().Message().find(std::to_string(reply.size()) + " bytes"), std::string::npos);
  }
}

}  // namespace
}  // namespace fg::deployment::downloader
