/*
 * Turns a builder's settings into a downloader and runs it through setup, download, processing and
 * cleanup. Each Build checks its inputs and returns one downloader; Run drives it and stops at the
 * first failure. The URL-based kinds share one flow: Setup derives the paths that the later steps
 * read, Download fills the temporary file, and Process validates it, unpacks it into staging and
 * writes a staged confirmation last. Secrets skip the files and do their work in Process alone.
 * The free functions at the end let callers ask whether an artifact is in place or staged, and
 * list the moves that put it in place.
 */
#include "deployment/downloader/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>

#include "commons/base64.h"
#include "commons/fd.h"
#include "commons/json_record.h"
#include "commons/path.h"
#include "group/model/model.h"
#include "logging/logging.h"
#include "fileaccess/file_access.h"
#include "secrets/vault/errors.h"

namespace fg::deployment::downloader {
namespace {

namespace fgc = ::fg::commons;
namespace ufu = ::fg::fileaccess;
// Names, checksums and the paths made of them are the group document's: errors show them escaped
// and cut.
using group::model::ShownValue;
using secrets::downloader::ISecretDownloader;
using secrets::downloader::PersistSecretRequest;

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// ---- JSON records ----

constexpr fgc::JsonField kArtifactFields[] = {
    fgc::Field<&GetArtifactsArtifact::ArtifactId>("artifactId"),
    fgc::Field<&GetArtifactsArtifact::ArtifactUrl>("artifactUrl", fgc::kJsonOmitEmpty),
    fgc::Field<&GetArtifactsArtifact::SecretkeepSecret>("SecretkeepSecret", secrets::downloader::kSecretkeepSecretJson, fgc::kJsonOmitEmpty),
};
// Serves both directions: ToJson writes a single artifact with it, and kResponse reads each
// element of the reply through it, so a renamed or dropped field changes both.
constexpr fgc::JsonRecord<GetArtifactsArtifact> kArtifact{kArtifactFields};

// Needs kArtifact declared above it, because each element of the array is described by that
// record.
constexpr fgc::JsonField kResponseFields[] = {
    fgc::Field<&GetArtifactsResponse::Artifacts>("Artifacts", kArtifact),
};
constexpr fgc::JsonRecord<GetArtifactsResponse> kResponse{kResponseFields};

// ---- small file helpers ----

std::string md5Hex(std::string_view data) {
  // EVP_MAX_MD_SIZE fits the largest digest OpenSSL produces; MD5 fills 16 bytes of it and n
  // reports that count, so the loop never reads the unset rest.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first, then low half: the byte 0x3f becomes "3" and then "f", so 16 bytes give 32
    // characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// The confirmation file with its content: made anew (never through a link), written and
// flushed.
Status writeConfirmation(const std::string& path, std::string_view content) {
  (void)::unlink(path.c_str());
  // The unlink result can be ignored because O_EXCL makes this open fail if anything still stands
  // at the path. An old file is therefore never reused with its former mode or content.
  fgc::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.Valid()) return Fail(PathError("open", path));
  // write may take only part of the buffer. Each pass drops the bytes already written, and an
  // interrupted call is repeated with the same remainder.
  while (!content.empty()) {
    ssize_t n = ::write(fd.Get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(PathError("write", path));
    content.remove_prefix(static_cast<size_t>(n));
  }
  // Success is reported only after the content has been flushed, since a later run trusts this
  // file as proof of a finished unpacking.
  if (::fsync(fd.Get()) != 0) return Fail(PathError("fsync", path));
  return Ok();
}

// ---- downloaders ----

struct DownloaderFields {
  // buildUrlBasedDownloader fills this struct by position. Most members are strings, so swapping
  // two of them here would still compile and would silently exchange, say, saveDir and tmpDir;
  // change both places together.
  std::string downloadUrl;
  std::shared_ptr<deployment::transfer::Utils> fileUtils;
  std::string tmpFileName;
  std::string saveFileName;
  std::string artifactId;
  std::string saveDir;
  std::string tmpDir;
  // Read only by the model's ranged download; the plain download of a function passes no size.
  uint64_t contentSize = 0;
  uint32_t userOwnerId = 0;
  uint32_t groupOwnerId = 0;
};

// Holds the flow common to functions and models. A subclass supplies validate and unpack, and may
// replace Download or the confirmation content; the order of steps and the rollback stay in
// Process.
class DefaultArtifactDownloader : public Downloader {
 public:
  explicit DefaultArtifactDownloader(DownloaderFields f) : f_(std::move(f)) {}

  // Must run before the other steps, which use the paths set here. With tmpDir "/t", saveDir "/s",
  // saveFileName "x" and temporary name "lumo", the download goes to /t/x/lumo and the tree's
  // final place is /s/x; the two staged paths come from StagedPath of the final ones.
  Status Setup() override {
    const std::string dir = artifactTmpDir();
    if (auto st = f_.fileUtils->CreateOnlyOwnerAccessibleDirectory(dir); !st)
      return Fail(Error::Wrap("unable to create download directory", st.error()));
    tmpPackedFilePath = fgc::JoinPath({dir, f_.tmpFileName});
    saveExtractedFilePath = fgc::JoinPath({f_.saveDir, f_.saveFileName});
    stagedTreePath = deployment::commit::StagedPath(saveExtractedFilePath);
    stagedConfirmationPath = deployment::commit::StagedPath(GetConfirmationFile(f_.saveDir, f_.saveFileName));
    return Ok();
  }

  Status Download() override {
    if (f_.downloadUrl.empty()) return Fail("artifact download URL is empty");
    // The file mode is 0644, but the directory around it is open to its owner only, which keeps
    // other users from reaching the file.
    if (auto st = f_.fileUtils->DownloadFile(tmpPackedFilePath, f_.downloadUrl, platform::FileMode{0644}); !st)
      return Fail(Error::Wrap("error while downloading artifact, file: " + ShownValue(f_.saveFileName), st.error()));
    return Ok();
  }

  // Unpacks into a fresh staging directory; the live tree and its confirmation file are the
  // commit's to replace.
  Status Process() override {
    // Validation comes before anything is removed, so a bad download leaves an earlier staging
    // untouched and needs no rollback.
    if (auto st = validate(); !st) return st;
    Status made = removeStaged();
    if (made) made = f_.fileUtils->CreateDirectory(stagedTreePath);
    if (!made) return Fail(Error::Wrap("unable to create artifact directory", made.error()));
    // The packed file may have been unpacked in part by now, so a failure here has to remove the
    // staging. The message names the final path rather than the staging path.
    if (auto st = unpack(); !st) {
      Error e = Error::Wrap(
          fmt::format("error while unpacking the file from {} to {}", ShownValue(tmpPackedFilePath),
                      ShownValue(saveExtractedFilePath)),
          st.error());
      rollBackProcessStep(e);
      return Fail(e);
    }
    ::sync();
    // The confirmation is written only after the tree has been unpacked, given its permissions and
    // synced. Written earlier, it could survive a power loss that the tree did not, and
    // StagedArtifactHolds would then accept an incomplete tree.
    const std::string& confirmation = stagedConfirmationPath;
    const std::string content = confirmationContent();
    // The content picks the way: a function has its digest written and flushed, while a model,
    // whose content is empty, only gets a file created.
    made = content.empty() ? f_.fileUtils->CreateFile(confirmation) : writeConfirmation(confirmation, content);
    if (!made) {
      Error e = Error::Wrap("error while creating download confirmation file: " + ShownValue(confirmation), made.error());
      rollBackProcessStep(e);
      return Fail(e);
    }
    return Ok();
  }

  // Removes the artifact's own directory below tmpDir, not tmpDir itself, so the downloads of
  // other artifacts stay.
  Status CleanUp() override {
    const std::string dir = artifactTmpDir();
    if (auto st = ufu::RemoveAll(dir); !st)
      return Fail(Error::Wrap("error while cleaning up artifact download directory: " + ShownValue(dir), st.error()));
    return Ok();
  }

 protected:
  virtual Status validate() = 0;
  virtual Status unpack() = 0;
  // A subclass that keeps this empty default marks completion by the file's existence alone.
  virtual std::string confirmationContent() const { return {}; }

  std::string artifactTmpDir() const { return fgc::JoinPath({f_.tmpDir, f_.saveFileName}); }

  // What an unpacking staged: an earlier, unfinished one is never built upon.
  Status removeStaged() {
    // The confirmation goes first. If the run stops between the two removals, what remains is a
    // tree without a confirmation, which StagedArtifactHolds rejects; the other order could leave
    // a confirmation vouching for a half-deleted tree.
    if (auto st = ufu::RemoveAll(stagedConfirmationPath); !st) return st;
    return ufu::RemoveAll(stagedTreePath);
  }

  // Only what this unpacking staged goes; the artifact in place stays as it is.
  void rollBackProcessStep(const Error& e) {
    logger().Errorf("Error occurred while processing artifacts. Rolling back.", logging::NamedErrorString("errorString", e));
    // A failed rollback is only logged, so the caller still receives the error that caused it. The
    // leftovers are removed again at the start of the next unpacking.
    if (auto st = removeStaged(); !st) {
      logger().Errorf("Could not perform rollback of processing artifact.", logging::String("path", stagedTreePath),
                      logging::NamedErrorString("errorString", st.error()));
    }
  }

  DownloaderFields f_;
  std::string saveExtractedFilePath;  // where the commit puts the tree
  std::string stagedTreePath;         // where it is unpacked
  // Written last by Process; together with stagedTreePath it is what StagedArtifactHolds looks
  // for.
  std::string stagedConfirmationPath;
  // Lies inside artifactTmpDir, so CleanUp removes it along with the directory.
  std::string tmpPackedFilePath;
};

// Function code: the digest is mandatory here, as the builder refuses an empty one, while a model
// may go unchecked.
class LumoArtifactDownloader final : public DefaultArtifactDownloader {
 public:
  LumoArtifactDownloader(DownloaderFields f, std::string codeSha256)
      : DefaultArtifactDownloader(std::move(f)), codeSha256_(std::move(codeSha256)) {}

 private:
  Status validate() override {
    auto sum = f_.fileUtils->CalculateSha256(tmpPackedFilePath);
    if (!sum) return Fail(Error::Wrap("unable to calculate the checksum for file: " + ShownValue(tmpPackedFilePath), sum.error()));
    // A plain string comparison: both digests must use the same encoding, and a difference in
    // letter case counts as a mismatch.
    if (*sum != codeSha256_)
      return Failf("calculated Sha256({}) for lumo {} doesn't match with published({})", *sum,
                   ShownValue(f_.saveFileName), ShownValue(codeSha256_));
    return Ok();
  }

  Status unpack() override {
    if (auto st = f_.fileUtils->UnpackZip(tmpPackedFilePath, stagedTreePath); !st) return st;
    // Access is first set across the whole tree, then the top directory gets its own owner, group
    // and mode. The narrower 0750 has to come last so that the recursive step cannot widen it
    // again.
    if (auto st = ufu::SetAccessRecursivelyUnder(stagedTreePath, ufu::DaemonUserRWXAllRX); !st) return st;
    // Everyone may read and run the files; only the owner and the function's group enter.
    return ufu::ConditionalSetPermissions(
        stagedTreePath,
        ufu::FileAccess{.UserOwnerId = ufu::DaemonUid(), .GroupOwnerId = f_.groupOwnerId, .FileMode = 0750});
  }

  // The digest the code was checked against, so that new code under the same ZRN is fetched.
  std::string confirmationContent() const override { return codeSha256_; }

  // Used twice, to check the download and as the confirmation content, so the file records exactly
  // the digest that was verified.
  std::string codeSha256_;
};

// Replaces the plain download with a ranged one and unpacks by file type. It keeps the empty
// confirmation content of the base class.
class MLModelArtifactDownloader final : public DefaultArtifactDownloader {
 public:
  MLModelArtifactDownloader(DownloaderFields f, std::string md5, std::string fileType, platform::FileMode permission,
                            uint64_t partSize)
      : DefaultArtifactDownloader(std::move(f)),
        expectedContentMD5_(std::move(md5)),
        downloadFileType_(std::move(fileType)),
        permission_(permission),
        partSize_(partSize) {}

  Status Download() override {
    if (f_.downloadUrl.empty()) return Fail("artifact download URL is empty");
    // Takes directory and file name separately; together they give the same path as
    // tmpPackedFilePath, which validate and unpack read afterwards.
    if (auto st = f_.fileUtils->DownloadFileMultiPart(artifactTmpDir(), f_.tmpFileName, f_.downloadUrl,
                                                      f_.contentSize, partSize_);
        !st)
      return Fail(Error::Wrap("error while downloading the ML Model with zrn: " + ShownValue(f_.saveFileName), st.error()));
    return Ok();
  }

 private:
  Status validate() override {
    // Without an expected MD5 the file is accepted unchecked, and the digest is not even
    // calculated.
    if (expectedContentMD5_.empty()) return Ok();
    auto sum = f_.fileUtils->CalculateMD5(tmpPackedFilePath);
    if (!sum) return Fail(Error::Wrap("unable to calculate the md5 hash for file: " + ShownValue(tmpPackedFilePath), sum.error()));
    if (*sum != expectedContentMD5_) {
      // A complete file is never fetched again by the ranged download: a bad one must go, or
      // every later pass would check the same bytes.
      (void)f_.fileUtils->ClearDirectory(artifactTmpDir(), {});
      return Failf("calculated MD5({}) for ML Model {} doesn't match with the expected ({})", *sum,
                   ShownValue(f_.saveFileName), ShownValue(expectedContentMD5_));
    }
    return Ok();
  }

  Status unpack() override {
    if (auto st = f_.fileUtils->UnpackFile(tmpPackedFilePath, downloadFileType_, stagedTreePath); !st) return st;
    // Unlike a function's tree, which belongs to the daemon user, this one gets the configured
    // user and group and the permission checked by the builder.
    return ufu::SetAccessRecursivelyWithPathSearchPerm(
        stagedTreePath,
        ufu::FileAccess{.UserOwnerId = f_.userOwnerId, .GroupOwnerId = f_.groupOwnerId, .FileMode = permission_});
  }

  std::string expectedContentMD5_;
  std::string downloadFileType_;
  platform::FileMode permission_;
  uint64_t partSize_;
};

// Has no temporary files, so three of the four steps succeed at once. It still offers them because
// Run calls all four on every kind.
class SecretkeepSecretDownloader final : public Downloader {
 public:
  SecretkeepSecretDownloader(std::shared_ptr<ISecretDownloader> d, SecretkeepSecretPlainText s)
      : secretDownloader_(std::move(d)), secretPlainText_(std::move(s)) {}

  Status Setup() override { return Ok(); }
  Status Download() override { return Ok(); }
  Status CleanUp() override { return Ok(); }

  Status Process() override {
    std::vector<PersistSecretRequest> requests = secrets::downloader::PersistRequestsOf(secretPlainText_);
    // The status is kept instead of returned at once, so the plain text in the requests is
    // cleansed after a failure too.
    Status st = secretDownloader_->PersistSecrets(requests);
    // Iterates by reference: with a copy, only the copy would be cleansed and the request would
    // keep its plain text.
    for (auto& r : requests) {
      secrets::vault::Cleanse(r.SecretString);
      if (r.SecretBinary) secrets::vault::Cleanse(*r.SecretBinary);
    }
    return st;
  }

 private:
  std::shared_ptr<ISecretDownloader> secretDownloader_;
  SecretkeepSecretPlainText secretPlainText_;
};

}  // namespace

Result<GetArtifactsResponse> ParseGetArtifactsResponse(std::string_view json) {
  auto doc = fgc::json::Parse(json);
  // The parser's text may quote the document, which holds URLs with signatures and secrets.
  if (!doc) return Failf("unparsable reply of {} bytes", json.size());
  GetArtifactsResponse out;
  // Here the error is passed on, unlike the parser's above: it tells which member could not be
  // read.
  if (auto st = fgc::ReadJson(*doc, kResponse, out); !st)
    return Failf("unreadable reply of {} bytes: {}", json.size(), st.error());
  return out;
}

std::string EncodeGetArtifactsArtifact(const GetArtifactsArtifact& artifact) {
  auto text = fgc::ToJson(kArtifact, artifact);
  // A failed encoding yields an empty string, so callers cannot learn the reason.
  return text ? *text : std::string();
}

Status Run(Downloader& d) {
  // Only the success path reaches CleanUp. An early return leaves the temporary directory in
  // place, which lets a later run resume a partly fetched model.
  if (auto st = d.Setup(); !st) return Fail(Error::Wrap("error while running setup for download", st.error()));
  if (auto st = d.Download(); !st) return Fail(Error::Wrap("error while downloading", st.error()));
  if (auto st = d.Process(); !st) return Fail(Error::Wrap("error while processing", st.error()));
  if (auto st = d.CleanUp(); !st) return Fail(Error::Wrap("error while cleaning up", st.error()));
  return Ok();
}

namespace {

Result<DownloaderFields> buildUrlBasedDownloader(const std::string& downloadUrl,
                                                 const std::shared_ptr<deployment::transfer::Utils>& fileUtils,
                                                 const std::string& tmpFileName, const std::string& saveFileName,
                                                 const std::string& artifactId, const std::string& saveDir,
                                                 const std::string& tmpDir, uint64_t contentSize,
                                                 std::optional<uint32_t> uid, std::optional<uint32_t> gid) {
  // Checks run in a fixed order and the first gap is reported, so with both URL and save directory
  // unset the caller hears only of the download URL.
  auto missing = [](std::string_view what) { return Failf("missing valid {}", what); };
  if (downloadUrl.empty()) return missing("download url");
  if (!fileUtils) return missing("file utils");
  if (tmpFileName.empty()) return missing("temporary file name");
  if (saveFileName.empty()) return missing("save file name");
  if (artifactId.empty()) return missing("artifact id");
  if (saveDir.empty()) return missing("save directory");
  if (tmpDir.empty()) return missing("temporary directory");
  // Optional values tell "not set" from 0, which is a valid ID (root) and passes.
  if (!uid) return missing("artifact user owner ID");
  if (!gid) return missing("artifact group owner ID");
  // A name becomes one path element below the two directories.
  if (saveFileName == "." || saveFileName == ".." || saveFileName.find('/') != std::string::npos)
    return missing("save file name");
  // Copies the strings, so the builder keeps its settings after a Build.
  return DownloaderFields{downloadUrl, fileUtils, tmpFileName, saveFileName, artifactId, saveDir, tmpDir,
                          contentSize, *uid, *gid};
}

}  // namespace

// Defines one chained setter. It returns the concrete builder, whereas the Set functions of the
// base return nothing and cannot be chained.
#define FG_SETTER(Builder, Name, Type, member) \
  Builder& Builder::Name(Type v) {             \
    member = std::move(v);                     \
    return *this;                              \
  }

// There is no With setter for the download URL. CollectArgs takes it from the service's reply, or
// SetDownloadUrl sets it; a Build before either fails with "missing valid download url".
FG_SETTER(LumoArtifactDownloaderBuilder, WithFileUtils, std::shared_ptr<deployment::transfer::Utils>, fileUtils)
FG_SETTER(LumoArtifactDownloaderBuilder, WithArtifactId, std::string, artifactId)
FG_SETTER(LumoArtifactDownloaderBuilder, WithArtifactName, std::string, artifactName)
FG_SETTER(LumoArtifactDownloaderBuilder, WithSaveFileName, std::string, saveFileName)
FG_SETTER(LumoArtifactDownloaderBuilder, WithSaveDir, std::string, saveDir)
FG_SETTER(LumoArtifactDownloaderBuilder, WithTmpDir, std::string, tmpDir)
FG_SETTER(LumoArtifactDownloaderBuilder, WithContentSize, uint64_t, contentSize)
FG_SETTER(LumoArtifactDownloaderBuilder, WithUid, uint32_t, uid)
FG_SETTER(LumoArtifactDownloaderBuilder, WithGid, uint32_t, gid)
FG_SETTER(LumoArtifactDownloaderBuilder, WithCodeSha256, std::string, codeSha256)

FG_SETTER(MLModelArtifactDownloaderBuilder, WithFileUtils, std::shared_ptr<deployment::transfer::Utils>, fileUtils)
FG_SETTER(MLModelArtifactDownloaderBuilder, WithArtifactId, std::string, artifactId)
FG_SETTER(MLModelArtifactDownloaderBuilder, WithArtifactName, std::string, artifactName)
FG_SETTER(MLModelArtifactDownloaderBuilder, WithSaveFileName, std::string, saveFileName)
FG_SETTER(MLModelArtifactDownloaderBuilder, WithSaveDir, std::string, saveDir)
FG_SETTER(MLModelArtifactDownloaderBuilder, WithTmpDir, std::string, tmpDir)
FG_SETTER(MLModelArtifactDownloaderBuilder, WithContentSize, uint64_t, contentSize)
FG_SETTER(MLModelArtifactDownloaderBuilder, WithUid, uint32_t, uid)
FG_SETTER(MLModelArtifactDownloaderBuilder, WithGid, uint32_t, gid)
FG_SETTER(MLModelArtifactDownloaderBuilder, WithContentMD5, std::string, contentMD5)
FG_SETTER(MLModelArtifactDownloaderBuilder, WithPermission, platform::FileMode, permission)
FG_SETTER(MLModelArtifactDownloaderBuilder, WithPartSize, uint64_t, partSize)

FG_SETTER(SecretDownloaderBuilder, WithArtifactName, std::string, artifactName)
FG_SETTER(SecretDownloaderBuilder, WithSecretDownloaderI, std::shared_ptr<ISecretDownloader>, secretDownloader)

#undef FG_SETTER

Result<std::unique_ptr<Downloader>> LumoArtifactDownloaderBuilder::Build() {
  if (artifactName.empty()) return Fail("missing valid artifact name");
  if (codeSha256.empty()) return Fail("missing valid artifact code SHA256");
  // One fixed name is enough for all functions, because each artifact downloads into its own
  // directory named after saveFileName.
  SetTmpFileName(std::string(kLumoTmpFileName));
  auto f = buildUrlBasedDownloader(downloadUrl, fileUtils, tmpFileName, saveFileName, artifactId, saveDir, tmpDir,
                                   contentSize, uid, gid);
  if (!f) return Fail(f.error());
  return std::unique_ptr<Downloader>(std::make_unique<LumoArtifactDownloader>(std::move(*f), codeSha256));
}

Result<std::unique_ptr<Downloader>> MLModelArtifactDownloaderBuilder::Build() {
  // Also catches a builder whose permission was never set: the default 0 is refused and shown as
  // "----------".
  if (permission != 0740 && permission != 0760 && permission != 0777)
    return Failf("unsupported permission: {}", SymbolicFileMode(permission));
  if (artifactName.empty()) return Fail("missing valid artifact name");
  // The type is derived from the save name, not from the URL or the content, and later selects how
  // UnpackFile treats the packed file.
  auto type = deployment::transfer::ExtractFileType(saveFileName);
  if (!type) return Fail(type.error());
  if (partSize == 0) return Fail("missing valid part size");
  SetTmpFileName(std::string(kMLModelTmpFileName));
  auto f = buildUrlBasedDownloader(downloadUrl, fileUtils, tmpFileName, saveFileName, artifactId, saveDir, tmpDir,
                                   contentSize, uid, gid);
  if (!f) return Fail(f.error());
  return std::unique_ptr<Downloader>(
      std::make_unique<MLModelArtifactDownloader>(std::move(*f), contentMD5, *type, permission, partSize));
}

Result<std::unique_ptr<Downloader>> SecretDownloaderBuilder::Build() {
  if (!secretDownloader) return Fail("missing expected SecretDownloader object for Secretkeep secret artifact");
  // Null when CollectArgs was not called or the reply's artifact carried no secret. The check must
  // precede the dereference below.
  if (!secretPlainText) return Fail("missing expected SecretkeepSecretPlainText object for Secretkeep secret artifact");
  return std::unique_ptr<Downloader>(std::make_unique<SecretkeepSecretDownloader>(secretDownloader, *secretPlainText));
}

std::string GetConfirmationFile(const std::string& dir, const std::string& name) {
  // Hashing gives a fixed length whatever the name: 17 characters of prefix plus 32 hex digits
  // make 49.
  return fgc::JoinPath({dir, std::string(kConfirmationFilePrefix) + md5Hex(name)});
}

bool confirmationFileExists(const std::string& dir, const std::string& name) {
  struct stat st{};
  // lstat does not follow links, so even a dangling link counts as present. A failure such as
  // EACCES also gives true; only ENOENT gives false.
  if (::lstat(GetConfirmationFile(dir, name).c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

namespace {

// A regular file (not followed through a link) holding exactly content.
bool fileHolds(const std::string& path, std::string_view content) {
  // O_NONBLOCK keeps the open from hanging if a FIFO stands at the path; the fstat check then
  // refuses whatever is not a regular file. O_NOFOLLOW makes the open fail on a link.
  fgc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return false;
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Comparing sizes first limits the read to the expected length, so a huge file is never loaded.
  // For empty content only a zero-byte file passes, and the loop below is skipped.
  if (static_cast<uint64_t>(st.st_size) != content.size()) return false;
  std::string got(content.size(), '\0');
  size_t off = 0;
  while (off < got.size()) {
    ssize_t n = ::read(fd.Get(), got.data() + off, got.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file became shorter after fstat; it is treated as not matching.
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return got == content;
}

}  // namespace

bool ConfirmationFileHolds(const std::string& dir, const std::string& name, std::string_view content) {
  return fileHolds(GetConfirmationFile(dir, name), content);
}

bool StagedArtifactHolds(const std::string& dir, const std::string& name, std::string_view content) {
  struct stat st{};
  // Must build the paths just as Setup does, or a finished staging would go unnoticed. A link to a
  // directory does not count, since lstat reports the link itself.
  const std::string tree = deployment::commit::StagedPath(fgc::JoinPath({dir, name}));
  return ::lstat(tree.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         fileHolds(deployment::commit::StagedPath(GetConfirmationFile(dir, name)), content);
}

std::vector<deployment::commit::Move> ArtifactMoves(const std::string& dir, const std::string& name) {
  // Names the final paths, not the staged ones. The tree comes first, so moves made in this order
  // never bring in a confirmation ahead of its tree.
  return {deployment::commit::MoveIn(fgc::JoinPath({dir, name})), deployment::commit::MoveIn(GetConfirmationFile(dir, name))};
}

std::string SymbolicFileMode(platform::FileMode mode) {
  std::string out(10, '-');
  // A mode with both bits set shows as a directory. Other bits above the nine permission bits
  // leave no trace in the text.
  if (mode & platform::ModeDir) out[0] = 'd';
  else if (mode & platform::ModeSymlink) out[0] = 'L';
  static constexpr char kRwx[] = "rwx";
  for (int i = 0; i < 9; ++i) {
    // i runs from the owner's read bit (1 << 8, octal 0400) down to the execute bit for others (1
    // << 0), and i % 3 picks the letter. Mode 0740 sets the bits for i = 0 to 3, giving
    // "-rwxr-----".
    if (mode & (1u << (8 - i))) out[1 + i] = kRwx[i % 3];
  }
  return out;
}

}  // namespace fg::deployment::downloader
