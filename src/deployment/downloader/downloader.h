#pragma once
// The artifact downloaders of a deployment: each fetches one artifact, checks it, unpacks it into
// its final directory and marks it complete with a confirmation file. Three kinds:
//   function  a zip checked against the function's published SHA-256 (base64), unpacked into
//             <user functions dir>/<ZRN with "." for ":">;
//   model     a zip or tar.gz (models and archives) fetched in ranged parts that resume after an
//             interruption, checked against its MD5, unpacked into <model dir>/<artifact name>;
//   secret    the versions that come inline in the deployment service's reply, stored in the
//             new secret vault that the group downloader then puts in place.
// All file work goes through the file utilities (deployment/transfer), so every URL must
// be https and shows in messages only without its query.
//
// Run calls Setup, Download, Process and CleanUp in this order; the first failure ends the run
// and the temporary directory stays (a later run resumes a partly fetched model from it).
//
// Paths of a URL-based artifact:
//   <tmpDir>/<saveFileName>/            mode 0700, the downloaded file ("lumo" or "mlmodel")
//   <saveDir>/<saveFileName>/           the unpacked tree in its place
//   <saveDir>/.deploy_complete_<md5 hex of saveFileName>   the confirmation file; an artifact
//             counts as present exactly when it exists. A function's confirmation file holds
//             the CodeSha256 it was checked against, so a function whose code changed under the
//             same ZRN is fetched again; a model's is empty (its name changes with its content).
// A downloader never writes to those two: it unpacks into a fresh staging directory beside
// them (commit::StagedPath of the tree, made anew for every unpacking) and, once the tree and
// its permissions are complete and flushed, writes the confirmation file under its staging name
// too. The deployment's commit moves both into place while the functions are stopped
// (ArtifactMoves), so the running group keeps its code whatever happens to the deployment.
//
// Failures: a failed check writes nothing under saveDir; a model that fails its MD5 check is
// also deleted from the temporary directory so that the next pass fetches it again; a failed
// unpack or confirmation file removes the staging directory and staged confirmation only.
//
// The secret record holds plain text: nothing here logs it or quotes it in an error.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "deployment/commit/commit.h"
#include "deployment/transfer/transfer.h"
#include "platform/file_mode.h"
#include "secrets/downloader/secret_artifact.h"
#include "secrets/downloader/secretdownloader.h"

namespace fg::deployment::downloader {

// The temporary file names of the two URL-based kinds.
inline constexpr std::string_view kLumoTmpFileName = "lumo";
inline constexpr std::string_view kMLModelTmpFileName = "mlmodel";
// Part size of a model's ranged download.
inline constexpr uint64_t kMLModelPartSize = 20971520;
inline constexpr std::string_view kConfirmationFilePrefix = ".deploy_complete_";

// ---- The deployment service's reply to the artifacts call ------------------------------------

using secrets::downloader::SecretkeepSecretPlainText;
using secrets::downloader::SecretkeepSecretVersionPlainText;

// One artifact of the reply: "artifactId", "artifactUrl" (left out when empty) and
// "SecretkeepSecret" (left out when absent).
struct GetArtifactsArtifact {
  std::string ArtifactId;
  std::string ArtifactUrl;
  std::shared_ptr<SecretkeepSecretPlainText> SecretkeepSecret;
};

// {"Artifacts": [...]}
struct GetArtifactsResponse {
  std::vector<GetArtifactsArtifact> Artifacts;
};

// Reads the reply. An unreadable reply fails with its size and the member at fault, never with
// any of its text (it holds pre-signed URLs and secret values).
Result<GetArtifactsResponse> ParseGetArtifactsResponse(std::string_view json);
// Writes it (the stand-in cloud and the tests build replies with it).
std::string EncodeGetArtifactsArtifact(const GetArtifactsArtifact& artifact);

// ---- Downloaders ---------------------------------------------------------------------------

class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual Status CleanUp() = 0;
  virtual Status Download() = 0;
  virtual Status Process() = 0;
  virtual Status Setup() = 0;
};

// Setup, Download, Process, CleanUp; the first failure is wrapped as "error while running setup
// for download", "error while downloading", "error while processing" or "error while cleaning
// up" and ends the run.
Status Run(Downloader& d);

class ArtifactDownloadBuilder {
 public:
  virtual ~ArtifactDownloadBuilder() = default;
  virtual std::string ArtifactName() const = 0;
  virtual Result<std::unique_ptr<Downloader>> Build() = 0;
  virtual void CollectArgs(const GetArtifactsArtifact& artifact) = 0;
};

// A builder whose artifact comes from a URL and has a known size.
class UrlBasedArtifact {
 public:
  virtual ~UrlBasedArtifact() = default;
  virtual uint64_t ContentSize() const = 0;
};

// The common part of the function and model builders.
class urlBasedAbstractDownloaderBuilder : public UrlBasedArtifact {
 public:
  void SetDownloadUrl(std::string v) { downloadUrl = std::move(v); }
  void SetFileUtils(std::shared_ptr<deployment::transfer::Utils> v) { fileUtils = std::move(v); }
  void SetTmpFileName(std::string v) { tmpFileName = std::move(v); }
  void SetSaveFileName(std::string v) { saveFileName = std::move(v); }
  void SetArtifactId(std::string v) { artifactId = std::move(v); }
  void SetSaveDir(std::string v) { saveDir = std::move(v); }
  void SetTmpDir(std::string v) { tmpDir = std::move(v); }
  void SetContentSize(uint64_t v) { contentSize = v; }
  void SetUid(uint32_t v) { uid = v; }
  void SetGid(uint32_t v) { gid = v; }
  void SetValidatorFunc(std::function<Status()> v) { validator = std::move(v); }
  void SetUnpackFunc(std::function<Status()> v) { fileExtractor = std::move(v); }
  uint64_t ContentSize() const override { return contentSize; }

 protected:
  std::string downloadUrl;
  std::shared_ptr<deployment::transfer::Utils> fileUtils;
  std::string tmpFileName;
  std::string saveFileName;
  std::string artifactId;
  std::string saveDir;
  std::string tmpDir;
  uint64_t contentSize = 0;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::function<Status()> validator;
  std::function<Status()> fileExtractor;
};

class LumoArtifactDownloaderBuilder final : public urlBasedAbstractDownloaderBuilder, public ArtifactDownloadBuilder {
 public:
  LumoArtifactDownloaderBuilder& WithFileUtils(std::shared_ptr<deployment::transfer::Utils> v);
  LumoArtifactDownloaderBuilder& WithArtifactId(std::string v);
  LumoArtifactDownloaderBuilder& WithArtifactName(std::string v);  // the function ZRN
  LumoArtifactDownloaderBuilder& WithSaveFileName(std::string v);
  LumoArtifactDownloaderBuilder& WithSaveDir(std::string v);
  LumoArtifactDownloaderBuilder& WithTmpDir(std::string v);
  LumoArtifactDownloaderBuilder& WithContentSize(uint64_t v);
  LumoArtifactDownloaderBuilder& WithUid(uint32_t v);
  LumoArtifactDownloaderBuilder& WithGid(uint32_t v);
  LumoArtifactDownloaderBuilder& WithCodeSha256(std::string v);

  std::string ArtifactName() const override { return artifactName; }
  // "missing valid artifact name", "missing valid artifact code SHA256", then the common
  // checks ("missing valid download url", ...).
  Result<std::unique_ptr<Downloader>> Build() override;
  void CollectArgs(const GetArtifactsArtifact& artifact) override { downloadUrl = artifact.ArtifactUrl; }

 private:
  std::string artifactName;
  std::string codeSha256;
};

class MLModelArtifactDownloaderBuilder final : public urlBasedAbstractDownloaderBuilder,
                                               public ArtifactDownloadBuilder {
 public:
  MLModelArtifactDownloaderBuilder& WithFileUtils(std::shared_ptr<deployment::transfer::Utils> v);
  MLModelArtifactDownloaderBuilder& WithArtifactId(std::string v);
  MLModelArtifactDownloaderBuilder& WithArtifactName(std::string v);
  MLModelArtifactDownloaderBuilder& WithSaveFileName(std::string v);
  MLModelArtifactDownloaderBuilder& WithSaveDir(std::string v);
  MLModelArtifactDownloaderBuilder& WithTmpDir(std::string v);
  MLModelArtifactDownloaderBuilder& WithContentSize(uint64_t v);
  MLModelArtifactDownloaderBuilder& WithUid(uint32_t v);
  MLModelArtifactDownloaderBuilder& WithGid(uint32_t v);
  MLModelArtifactDownloaderBuilder& WithContentMD5(std::string v);  // empty: no check
  // 0740, 0760 or 0777.
  MLModelArtifactDownloaderBuilder& WithPermission(platform::FileMode v);
  // kMLModelPartSize unless set.
  MLModelArtifactDownloaderBuilder& WithPartSize(uint64_t v);

  std::string ArtifactName() const override { return artifactName; }
  // "unsupported permission: <-rwxr----->", "missing valid artifact name", the file type of the
  // name (deployment::transfer::ExtractFileType), then the common checks.
  Result<std::unique_ptr<Downloader>> Build() override;
  void CollectArgs(const GetArtifactsArtifact& artifact) override { downloadUrl = artifact.ArtifactUrl; }

 private:
  platform::FileMode permission = 0;
  std::string contentMD5;
  std::string artifactName;
  uint64_t partSize = kMLModelPartSize;
};

class SecretDownloaderBuilder final : public ArtifactDownloadBuilder {
 public:
  SecretDownloaderBuilder& WithArtifactName(std::string v);
  // The new vault the versions go into; shared by all secrets of a deployment.
  SecretDownloaderBuilder& WithSecretDownloaderI(std::shared_ptr<secrets::downloader::ISecretDownloader> v);

  std::string ArtifactName() const override { return artifactName; }
  // "missing expected SecretDownloader object for Secretkeep secret artifact", "missing expected
  // SecretkeepSecretPlainText object for Secretkeep secret artifact".
  Result<std::unique_ptr<Downloader>> Build() override;
  void CollectArgs(const GetArtifactsArtifact& artifact) override { secretPlainText = artifact.SecretkeepSecret; }

 private:
  std::string artifactName;
  std::shared_ptr<secrets::downloader::ISecretDownloader> secretDownloader;
  std::shared_ptr<const SecretkeepSecretPlainText> secretPlainText;
};

// ---- Confirmation files ---------------------------------------------------------------------

// dir joined with ".deploy_complete_" and the lower-case hex MD5 of name.
std::string GetConfirmationFile(const std::string& dir, const std::string& name);
// True unless a status query of the confirmation file says it does not exist (any other
// failure counts as present).
bool confirmationFileExists(const std::string& dir, const std::string& name);
// True when the confirmation file is a regular file (not followed through a link) holding
// exactly content.
bool ConfirmationFileHolds(const std::string& dir, const std::string& name, std::string_view content);
// True when the artifact is staged whole: its staging directory and its staged confirmation
// file holding exactly content (a deployment that was stopped after it, run again).
bool StagedArtifactHolds(const std::string& dir, const std::string& name, std::string_view content);
// The commit's moves of a staged artifact: its tree, then its confirmation file.
std::vector<deployment::commit::Move> ArtifactMoves(const std::string& dir, const std::string& name);

// The mode in its ten-character symbolic form ("-rwxr-----", "drwxr-x---").
std::string SymbolicFileMode(platform::FileMode mode);

}  // namespace fg::deployment::downloader
