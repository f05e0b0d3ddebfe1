/*
 * Fetches one deployment's group file and whatever that file names, and prepares it all as a list
 * of moves and access changes for a later commit. Setup fixes the paths, Download fills the
 * temporary group file, and Process reads it back, so the three must run in that order on one
 * object. Process sorts each artifact into already in place, already staged or still to fetch, and
 * downloads the last kind in batches. The private steps share the lists of moves and access
 * changes, which only grow until the group file is staged and the record is written from them.
 */
#include "deployment/groupdownloader/groupdownloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "commons/json_record.h"
#include "commons/path.h"
#include "deployment/commit/commit.h"
#include "group/config/load.h"
#include "group/model/model.h"
#include "httpclient/httpclient.h"
#include "logging/logging.h"
#include "fileaccess/file_access.h"
#include "secrets/vault/errors.h"
#include "version/version.h"

namespace fg::deployment::groupdownloader {
namespace {

namespace fgc = ::fg::commons;
namespace fs = std::filesystem;
namespace ufu = ::fg::fileaccess;
namespace sc = ::fg::cloudclients::deployments;
using deployment::downloader::ArtifactDownloadBuilder;
using deployment::downloader::Downloader;
using logging::Int;
using logging::NamedErrorString;
using logging::String;
using group::model::ShownValue;
using secrets::downloader::ISecretDownloader;

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// Only the member bound in the field table below is read from the service's answer. A further
// value needs both a member here and an entry in that table.
struct GetDeploymentResponse {
  std::string groupDefinitionUrl;
};
constexpr fgc::JsonField kDeploymentFields[] = {
    fgc::Field<&GetDeploymentResponse::groupDefinitionUrl>("groupDefinitionUrl"),
};
constexpr fgc::JsonRecord<GetDeploymentResponse> kDeployment{kDeploymentFields};

// Body of the call that asks for artifact URLs. One request carries the ids of one batch, so the
// list is never longer than kArtifactsPerBatch.
struct GetArtifactsRequestPayload {
  std::vector<std::string> artifactIds;
};
constexpr fgc::JsonField kRequestFields[] = {
    fgc::Field<&GetArtifactsRequestPayload::artifactIds>("artifactIds"),
};
constexpr fgc::JsonRecord<GetArtifactsRequestPayload> kRequest{kRequestFields};

// Artifact id to its builder; ordered, so batches are formed the same way every time.
using BuilderTable = std::map<std::string, std::unique_ptr<ArtifactDownloadBuilder>>;

// Works on its own copy of the string and returns it. A function ZRN becomes a directory name this
// way: "a:b:1" turns into "a.b.1".
std::string replaceAll(std::string s, char from, char to) {
  for (auto& c : s)
    if (c == from) c = to;
  return s;
}

// Builds the list for the final error of a batch: ids in brackets with one space between them, and
// "[]" for none. Each id passes through ShownValue because it comes from the group file.
std::string idList(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += ShownValue(ids[i]);
  }
  return out + "]";
}

// Uses lstat, so a symbolic link that points to a directory counts as no directory. A path that is
// absent or cannot be examined gives false as well.
bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The function's own setting wins, then the group's default, then the daemon's uid. value_or tests
// presence and not the number, so an explicit 0 is kept and does not fall through to the next
// choice.
uint32_t runAsUid(const group::model::LumoDefinition& l, const group::model::GroupConfig& g) {
  return l.GetExecution().RunAs.Uid.value_or(
      g.GroupDefinitions.Lumos.DefaultConfig.Execution.RunAs.Uid.value_or(ufu::DaemonUid()));
}
// Resolved apart from the uid: a function that sets only Uid still takes its Gid from the group
// default or from the daemon.
uint32_t runAsGid(const group::model::LumoDefinition& l, const group::model::GroupConfig& g) {
  return l.GetExecution().RunAs.Gid.value_or(
      g.GroupDefinitions.Lumos.DefaultConfig.Execution.RunAs.Gid.value_or(ufu::DaemonGid()));
}

// Serves a single deployment. The moves, access changes and temporary directories gathered during
// Process are never reset, so a second Process on the same object would add them all again.
class groupDownloader final : public Downloader {
 public:
  groupDownloader(std::string deploymentId, std::string groupId, std::shared_ptr<sc::Client> client,
                  std::shared_ptr<deployment::transfer::Utils> fileUtils, const deployment::agent::DeploymentConfig& config,
                  GroupLoadSettings load, GroupDownloaderOptions options)
      : deploymentServiceClient(std::move(client)),
        deploymentId(std::move(deploymentId)),
        groupId(std::move(groupId)),
        fileName(config.FileName),
        saveDir(config.SaveDirectory),
        tmpDir(config.TmpDirectory),
        artifactsTmpDir(config.ArtifactTmpDirectory),
        userLumoSaveDirectory(config.UserLumoSaveDirectory),
        userMLModelSaveDirectory(config.UserMLModelSaveDirectory),
        userMLModelPublicSaveDirectory(config.UserMLModelPublicSaveDirectory),
        fileUtils(std::move(fileUtils)),
        load_(std::move(load)),
        options_(std::move(options)),
        recordFile(config.DeploymentRecordFile) {
    // An empty std::function throws when called, so callers may leave these three unset and get
    // the standard behaviour. The checks must read options_, because the parameter options has
    // already been moved from at this point.
    if (!options_.retrySleep) options_.retrySleep = RetrySleep;
    if (!options_.newSecretDownloader) options_.newSecretDownloader = secrets::downloader::NewSecretDownloaderWithPath;
    if (!options_.build) options_.build = [](ArtifactDownloadBuilder& b) { return b.Build(); };
  }

  Status Setup() override {
    // The constructor cannot report an error, so absent collaborators and empty paths are caught
    // here, before anything is created on disk.
    if (!deploymentServiceClient || !fileUtils) return Fail("missing deployment service client or file utilities");
    if (tmpDir.empty() || artifactsTmpDir.empty() || saveDir.empty() || fileName.empty() || recordFile.empty())
      return Fail("missing deployment directories");
    // Another user's directory (or a link) there could let them swap what the deployment
    // downloads and checks: each is made the daemon's own, mode 0700, without following links.
    for (const std::string& dir : {tmpDir, artifactsTmpDir}) {
      auto fd = ufu::OpenOwnTemporaryDir(dir);
      if (!fd) return Fail(Error::Wrap("unable to create download directory", fd.error()));
      // The mode is set through the open descriptor and not through the path, so it applies to the
      // very directory that was just opened, even if the name has come to mean something else.
      if (::fchmod(fd->Get(), 0700) != 0)
        return Fail(Error::Wrap("unable to create download directory", PathError("chmod", dir)));
    }
    if (auto st = fileUtils->CreateDirectory(saveDir); !st)
      return Fail(Error::Wrap("unable to create group directory", st.error()));
    // Download, Process and CleanUp all rely on these two paths, which stay empty until Setup gets
    // this far. Both use the same file name, one under the temporary directory and one under the
    // save directory.
    groupTmpFileName = fgc::JoinPath({tmpDir, fileName});
    groupSaveFileName = fgc::JoinPath({saveDir, fileName});
    return Ok();
  }

  Status Download() override {
    // The record comes first because it supplies the URL of the group file. It is fetched once, so
    // every download attempt that follows uses the same URL.
    auto record = getDeploymentWithRetries();
    if (!record) return Fail(record.error());
    if (auto st = downloadGroupWithRetries(record->groupDefinitionUrl); !st) return st;
    logger().Infof("Downloaded the new group definition.", String("groupId", groupId), String("deploymentId", deploymentId));
    return Ok();
  }

  Status Process() override {
    // First as the daemon will load it after the stop, so an invalid group fails now, while the
    // old functions run; then without the system functions, for the list of what to fetch.
    const auto& l = load_;
    group::config::LoadOptions asLoaded;
    asLoaded.CoreThingZrn = l.CoreThingZrn;
    // Only success or failure of this load matters; the loaded group is dropped. The list of
    // artifacts comes from the second load.
    auto checked =
        group::config::GroupConfigFromPath(groupTmpFileName, l.Layout, l.AllowFunctionsToRunAsRoot, l.HttpTimeout, asLoaded);
    if (!checked) return Fail(Error::Wrap("unable to load the group file downloaded", checked.error()));
    auto withoutSystem = group::config::WithoutSystemLumos();
    withoutSystem.CoreThingZrn = l.CoreThingZrn;
    auto group = group::config::GroupConfigFromPath(groupTmpFileName, l.Layout, l.AllowFunctionsToRunAsRoot,
                                                    l.HttpTimeout, withoutSystem);
    if (!group) return Fail(Error::Wrap("unable to load the group file downloaded", group.error()));
    // Artifacts go before secrets because the secrets step ends by staging the group file and
    // writing the record, which must already contain every artifact's move.
    if (auto st = downloadUrlBasedArtifacts(*group); !st) return st;
    return downloadSecretkeepSecretsAndStage(*group);
  }

  Status CleanUp() override {
    // Only paths noted by this object are removed. Artifacts found in place or already staged
    // never enter artifactTmpDirs_, so they are left alone, and the first removal that fails ends
    // the loop with its error.
    std::vector<std::string> paths{groupTmpFileName};
    paths.insert(paths.end(), artifactTmpDirs_.begin(), artifactTmpDirs_.end());
    for (const auto& p : paths) {
      if (auto st = ufu::RemoveAll(p); !st) return Fail(Error::WithCause("error while deleting the file: " + ShownValue(p), st.error()));
    }
    return Ok();
  }

 private:
  Result<GetDeploymentResponse> getDeploymentWithRetries() {
    const std::string path = sc::DeploymentPath(groupId, deploymentId);
    const std::map<std::string, std::string> headers{{std::string(sc::kAgentHeader), version::ProductInfo(load_.Layout.CorePackageDir())}};
    std::optional<Error> last;
    // Transport failures are retried, but an answer that cannot be parsed returns at once. Each
    // pass that does not return sets last, which is why it can be dereferenced after the loop as
    // long as the attempt count is above zero.
    for (int attempt = 0; attempt < kGetDeploymentAttempts; ++attempt) {
      // The pause stands before an attempt, so the first one starts at once and none follows the
      // last. Three attempts make two pauses, 14 to 26 seconds in all with a base of 10 and a
      // jitter of 3.
      if (attempt > 0) options_.retrySleep(kRetryBaseSeconds, kRetryJitterSeconds);
      logger().Debugf("Getting deployment.", Int("attempt", attempt));
      auto answer = deploymentServiceClient->GetWithHeaders(path, headers);
      if (!answer) {
        last = answer.error();
        continue;
      }
      // The record holds a pre-signed URL: an unreadable one is told by its size only.
      auto record = fgc::ParseJson(answer->body, kDeployment);
      if (!record)
        return Fail(Error::Wrap("error occurred while parsing response of getDeployment",
                                Error(fmt::format("unreadable record of {} bytes", answer->body.size()))));
      return record;
    }
    return Fail(Error::Wrap("error occurred while getting deployment", *last));
  }

  Status downloadGroupWithRetries(const std::string& url) {
    std::optional<Error> last;
    // Same scheme as for the record: five attempts with four pauses between them. Leaving early
    // through the break still reports the error, since last is set before the test.
    for (int attempt = 0; attempt < kDownloadGroupAttempts; ++attempt) {
      if (attempt > 0) options_.retrySleep(kRetryBaseSeconds, kRetryJitterSeconds);
      logger().Debugf("Downloading group.json.", Int("attempt", attempt));
      auto st = fileUtils->DownloadFile(groupTmpFileName, url, std::nullopt);
      if (st) return Ok();
      last = st.error();
      // A URL that cannot be used fails the same way on every attempt.
      if (last->Is(httpclient::kInvalidRequest)) break;
    }
    return Fail(Error::Wrap("error while downloading the Group definition file", *last));
  }

  // ---- functions, models and archives ----

  Status downloadUrlBasedArtifacts(const group::model::GroupConfig& group) {
    BuilderTable table;
    if (auto st = processLumoArtifacts(group, table); !st) return st;
    if (auto st = prepareResourceArtifactsForDownload(group.GetMLModels(), table); !st) return st;
    if (auto st = prepareResourceArtifactsForDownload(group.GetStorixArchives(), table); !st) return st;
    if (auto st = checkAvailableDiskSpace(table); !st) return st;
    if (auto st = removeUnusedTmpArtifacts(table); !st) return st;
    // Has to run after the table is filled, when the staged artifacts to reuse are known, and
    // before the downloads. What is downloaded now is entered in keepStaged_ only afterwards, so a
    // later sweep would delete it.
    if (auto st = removeUnusedStaging(); !st) return st;
    if (auto st = downloadArtifacts(table); !st) return st;
    // Everything the table named is staged now.
    for (const auto& [id, where] : stagedById_) addArtifactMoves(where.first, where.second);
    return Ok();
  }

  // An artifact staged whole is moved into place by the commit; a staged one is kept from the
  // sweep below.
  void addArtifactMoves(const std::string& dir, const std::string& name) {
    for (auto& m : deployment::downloader::ArtifactMoves(dir, name)) moves_.push_back(std::move(m));
    keepStaged_[dir].insert(deployment::commit::StagedPath(name));
    // The sweep compares names within a directory. GetConfirmationFile is given the directory too,
    // so its result is cut down to the last component before it is stored.
    keepStaged_[dir].insert(fs::path(deployment::commit::StagedPath(deployment::downloader::GetConfirmationFile(dir, name))).filename());
  }

  // What earlier deployments staged and never committed, or set aside and never removed, goes
  // (what this one reuses excepted). The running group never reads these names.
  Status removeUnusedStaging() {
    // A directory without reused artifacts gets an empty keep set from operator[], so every
    // staging entry in it goes. Only artifact directories are ever given names to keep; a group
    // file or vault staged earlier is made anew by this run.
    for (const std::string& dir : {userLumoSaveDirectory, userMLModelSaveDirectory, userMLModelPublicSaveDirectory, saveDir,
                                   load_.Layout.SecretkeepStateDir()}) {
      if (auto st = deployment::commit::SweepStaging(dir, keepStaged_[dir]); !st)
        return Fail(Error::Wrap("error while removing unused artifacts", st.error()));
    }
    return Ok();
  }

  // Tries three cases in order for each function: in place with the right digest, staged with the
  // right digest, or to be downloaded. The first two end with continue, so only the third puts a
  // builder in the table.
  Status processLumoArtifacts(const group::model::GroupConfig& group, BuilderTable& table) {
    for (const auto& lumo : group.GetLumos()) {
      if (lumo.IsSystemLumo()) continue;  // never in a group loaded without them
      const std::string artifactId = lumo.GetArtifactId();
      const std::string dirName = replaceAll(lumo.FunctionZrn, ':', '.');
      const std::string path = fgc::JoinPath({userLumoSaveDirectory, dirName});
      const std::string& sha = lumo.FunctionDeploymentConfiguration.CodeSha256;
      const uint32_t gid = runAsGid(lumo, group);
      logger().Infof("Saving lumo.", String("lumo", lumo.FunctionZrn), String("path", path));
      // The daemon owns the code and the function reaches it through its group: with 0750 that
      // group may read and enter but not write, and others get nothing.
      const ufu::FileAccess access{.UserOwnerId = ufu::DaemonUid(), .GroupOwnerId = gid, .FileMode = 0750};
      // The directory alone proves little, since its code may be an older one. The confirmation
      // file must also hold the CodeSha256 named by the new group, otherwise the function is
      // treated as not in place.
      if (isDirectory(path) && deployment::downloader::ConfirmationFileHolds(userLumoSaveDirectory, dirName, sha)) {
        logger().Debugf("Skip downloading lumo as it already exists.", String("lumo", lumo.FunctionZrn));
        logger().Debugf("Change ownership of lumo directory.", String("path", path), Int("uid", ufu::DaemonUid()),
                        Int("gid", gid));
        // At the commit: the old group may still run it under another group.
        deployment::commit::AccessChange change{.Path = path, .Uid = ufu::DaemonUid(), .Gid = gid, .Mode = 0750};
        // The present owner, group and mode are read now and stored with the change, so the commit
        // has what it needs to put them back. Masking with ~ModeType leaves the file type bits out
        // of the stored mode.
        auto before = ufu::FileAccessOfPath(path);
        if (!before) return Fail(before.error());
        change.Undo = deployment::commit::AccessChange::Previous{*before->UserOwnerId, *before->GroupOwnerId,
                                                     *before->FileMode & ~platform::ModeType};
        accesses_.push_back(std::move(change));
        continue;
      }
      if (deployment::downloader::StagedArtifactHolds(userLumoSaveDirectory, dirName, sha)) {
        logger().Debugf("Using the lumo an earlier deployment staged.", String("lumo", lumo.FunctionZrn));
        // Permissions can be set at once here, unlike for code in place, because the staged copy
        // is not what the running group uses. They are set again since the new group may run the
        // function under another gid than the earlier deployment did.
        if (auto st = ufu::ConditionalSetPermissions(deployment::commit::StagedPath(path), access); !st) return st;
        addArtifactMoves(userLumoSaveDirectory, dirName);
        continue;
      }
      // Tested only after the two checks above, so a function without an artifact id still gets
      // its access change or its moves when its code is present. Otherwise it is skipped and the
      // deployment goes on.
      if (artifactId.empty()) {
        logger().Debugf("Skip downloading lumo artifact as it does not have an artifact zrn.",
                        String("functionZrn", lumo.FunctionZrn));
        continue;
      }
      const int32_t codeSize = lumo.FunctionDeploymentConfiguration.CodeSize;
      // Must precede the cast to uint64_t below: a CodeSize of -1 would become
      // 18446744073709551615 and distort the disk space sum.
      if (codeSize < 0) return Failf("invalid CodeSize {} of lumo {}", codeSize, ShownValue(lumo.FunctionZrn));
      auto b = std::make_unique<deployment::downloader::LumoArtifactDownloaderBuilder>();
      b->WithArtifactName(lumo.FunctionZrn)
          .WithSaveFileName(dirName)
          .WithArtifactId(artifactId)
          .WithSaveDir(userLumoSaveDirectory)
          .WithTmpDir(artifactsTmpDir)
          .WithCodeSha256(sha)
          .WithContentSize(static_cast<uint64_t>(codeSize))
          .WithUid(runAsUid(lumo, group))
          .WithGid(gid)
          .WithFileUtils(fileUtils);
      // Noted before any download starts, so CleanUp knows the directory. The path uses dirName,
      // the same name given to the builder as its save file name.
      artifactTmpDirs_.push_back(fgc::JoinPath({artifactsTmpDir, dirName}));
      stagedById_[artifactId] = {userLumoSaveDirectory, dirName};
      table[artifactId] = std::move(b);
      logger().Debugf("Will download lumo artifact.", String("artifactId", artifactId),
                      String("functionZrn", lumo.FunctionZrn));
    }
    return Ok();
  }

  // Used for both models and archives, with the same three cases as functions. Resources of other
  // types are passed over, while a missing id or name fails the whole deployment.
  Status prepareResourceArtifactsForDownload(const std::vector<group::model::ResourceDefinition>& resources,
                                             BuilderTable& table) {
    for (const auto& r : resources) {
      if (r.Type != group::model::kMLModelStorixObject && r.Type != group::model::kStorixObjectGenericArchive) continue;
      const std::string what = r.String();
      auto id = r.GetArtifactId();
      if (!id) return Fail(Error::Wrap("error getting id from resource artifact: " + what, id.error()));
      auto name = r.GetArtifactName();
      if (!name) return Fail(Error::Wrap("error getting name from resource artifact: " + what, name.error()));

      uint32_t gid = 0;
      platform::FileMode mode = 0777;
      std::string dir = userMLModelSaveDirectory;
      const auto& owner = r.Data.OwnerSetting;
      // A resolved group id sends the artifact to the public model directory and makes
      // GroupPermission mandatory: "ro" gives 0740 and "rw" gives 0760. Any other value is an
      // error, so a misspelt permission cannot fall back to the default mode.
      if (owner && owner->ResolvedGid) {
        gid = *owner->ResolvedGid;
        dir = userMLModelPublicSaveDirectory;
        if (!owner->GroupPermission) return Failf("missing permission in resource artifact ownersetting: {}", what);
        if (*owner->GroupPermission == "ro") mode = 0740;
        else if (*owner->GroupPermission == "rw") mode = 0760;
        else return Failf("unsupported permission in resource artifact ownersetting: {}", what);
      }
      // The lookup depends on dir, so it must come after the owner setting is handled. A model
      // that gains a resolved group id is looked for in the public directory, and a copy in the
      // other one does not count.
      if (deployment::downloader::confirmationFileExists(dir, *name)) {
        logger().Debugf("Skip downloading resource artifact as it already exists.", String("artifactName", *name));
        // At the commit, as a function's: the old group may still read it as it is.
        accesses_.push_back(
            deployment::commit::AccessChange{.Path = fgc::JoinPath({dir, *name}), .Recursive = true, .Uid = 0, .Gid = gid, .Mode = mode});
        continue;
      }
      if (deployment::downloader::StagedArtifactHolds(dir, *name, "")) {
        logger().Debugf("Using the resource artifact an earlier deployment staged.",
                        String("artifactName", *name));
        // Applied to the whole staged tree now, where a copy in place has to wait for the commit.
        // An earlier run may have staged it for another group id or permission.
        if (auto st = ufu::SetAccessRecursivelyWithPathSearchPerm(
                deployment::commit::StagedPath(fgc::JoinPath({dir, *name})),
                ufu::FileAccess{.UserOwnerId = 0u, .GroupOwnerId = gid, .FileMode = mode});
            !st)
          return Fail(Error::Wrap("error set permission for resource artifact: " + what, st.error()));
        addArtifactMoves(dir, *name);
        continue;
      }
      auto b = std::make_unique<deployment::downloader::MLModelArtifactDownloaderBuilder>();
      // Models and archives are described by the MD5 and length from the resource's metadata, and
      // ranged downloads are cut by modelPartSize.
      b->WithArtifactName(*name)
          .WithSaveFileName(*name)
          .WithArtifactId(*id)
          .WithSaveDir(dir)
          .WithTmpDir(artifactsTmpDir)
          .WithContentMD5(r.Data.StorixMetadata.ContentMD5)
          .WithContentSize(r.Data.StorixMetadata.ContentLength)
          .WithUid(0)
          .WithGid(gid)
          .WithPermission(mode)
          .WithPartSize(options_.modelPartSize)
          .WithFileUtils(fileUtils);
      artifactTmpDirs_.push_back(fgc::JoinPath({artifactsTmpDir, *name}));
      // Keeps the directory chosen above along with the name, since the later loop that adds the
      // moves sees only ids and could not tell the public directory from the other.
      stagedById_[*id] = {dir, *name};
      table[*id] = std::move(b);
      logger().Debugf("Will download resource artifact.", String("artifactId", *id), String("artifactName", *name));
    }
    return Ok();
  }

  // Adds up the sizes of what is in the table, so artifacts in place or already staged cost
  // nothing. Each builder must be a UrlBasedArtifact to have a size; the secrets table is built
  // later and does not pass through here.
  Status checkAvailableDiskSpace(const BuilderTable& table) {
    constexpr std::string_view kContext = "error occurred while checking if disk space is available to download artifacts";
    uint64_t required = 0;
    for (const auto& [id, b] : table) {
      const auto* sized = dynamic_cast<const deployment::downloader::UrlBasedArtifact*>(b.get());
      if (!sized) return Fail("missing content size of artifact: " + ShownValue(b->ArtifactName()));
      // Sizes come from the group file: a sum that wrapped would pass any check.
      if (__builtin_add_overflow(required, sized->ContentSize(), &required))
        return Fail(Error::Wrap(kContext, Error::Format("the artifacts' sizes add up to more than {} bytes",
                                                        std::numeric_limits<uint64_t>::max())));
    }
    if (auto st = fileUtils->CheckAvailableDiskSpace(load_.Layout.FerngateWriteDir(), required); !st)
      return Fail(Error::Wrap(kContext, st.error()));
    return Ok();
  }

  Status removeUnusedTmpArtifacts(const BuilderTable& table) {
    std::map<std::string, bool> keep;
    for (const auto& [id, b] : table) keep[b->ArtifactName()] = true;
    if (auto st = fileUtils->ClearDirectory(artifactsTmpDir, keep); !st)
      return Fail(Error::Wrap("error while removing unused artifacts", st.error()));
    return Ok();
  }

  // Cuts the table into batches in id order: 12 artifacts give batches of 5, 5 and 2. The batch
  // holds plain pointers, so the table has to keep its builders until this returns. The first
  // batch that fails stops the rest.
  Status downloadArtifacts(BuilderTable& table) {
    std::vector<std::pair<std::string, ArtifactDownloadBuilder*>> batch;
    for (auto& [id, b] : table) {
      batch.emplace_back(id, b.get());
      if (batch.size() == kArtifactsPerBatch) {
        if (auto st = batchDownloadArtifactsWithRetry(batch); !st) return st;
        batch.clear();
      }
    }
    if (!batch.empty()) return batchDownloadArtifactsWithRetry(batch);
    return Ok();
  }

  // Takes the batch by value because it shrinks from pass to pass. If 3 of 5 ids succeed in the
  // first pass, the second asks for the other 2 only, and the loop ends when a pass completes all
  // it asked for.
  Status batchDownloadArtifactsWithRetry(std::vector<std::pair<std::string, ArtifactDownloadBuilder*>> batch) {
    for (int pass = 1;; ++pass) {
      std::optional<Error> refused;
      const std::set<std::string> done = batchDownloadArtifacts(batch, refused);
      // An archive refused for what it holds would come back the same on every pass.
      if (refused) return Fail(*refused);
      if (done.size() == batch.size()) return Ok();
      // Tested before the pause, so no time is spent waiting after the last pass. The error lists
      // the ids still missing, not the whole original batch.
      if (pass == kPassesPerBatch) {
        std::vector<std::string> ids;
        for (const auto& [id, b] : batch) ids.push_back(id);
        return Failf("some or all of the artifacts in {} could not be downloaded with retries", idList(ids));
      }
      std::erase_if(batch, [&](const auto& e) { return done.contains(e.first); });
      options_.retrySleep(kRetryBaseSeconds, kRetryJitterSeconds);
    }
  }

  // The ids downloaded; an artifact whose archive is refused ends the pass, with refused set.
  std::set<std::string> batchDownloadArtifacts(const std::vector<std::pair<std::string, ArtifactDownloadBuilder*>>& batch,
                                               std::optional<Error>& refused) {
    // Ordinary failures are only logged and leave the id out of this set, which is how the caller
    // learns what to ask for again. A failed call or an unreadable answer returns it empty, so the
    // whole batch is retried.
    std::set<std::string> done;
    GetArtifactsRequestPayload payload;
    std::map<std::string, ArtifactDownloadBuilder*> byId;
    for (const auto& [id, b] : batch) {
      payload.artifactIds.push_back(id);
      byId[id] = b;
    }
    auto body = fgc::ToJson(kRequest, payload);
    if (!body) return done;
    auto answer = deploymentServiceClient->Post(sc::ArtifactsPath(groupId, deploymentId), sc::kContentTypeJson, *body);
    if (!answer) {
      logger().Warnf("Ferngate deployment error: unable to call cloud deployment service.",
                     NamedErrorString("errorString", answer.error()));
      return done;
    }
    auto reply = deployment::downloader::ParseGetArtifactsResponse(answer->body);
    // Comes straight after parsing and before the error check, so the raw text is wiped whether or
    // not it could be parsed.
    secrets::vault::Cleanse(answer->body);  // it may hold secret values
    if (!reply) {
      logger().Warnf("Ferngate deployment error: error occurred parsing getArtifacts response.",
                     NamedErrorString("errorString", reply.error()));
      return done;
    }
    for (const auto& artifact : reply->Artifacts) {
      auto it = byId.find(artifact.ArtifactId);
      // The answer is matched by id and not by position. An id that was not asked for is ignored,
      // as is a repeat of one already done; a repeat of one that failed gets another try within
      // the same pass.
      if (it == byId.end() || done.contains(artifact.ArtifactId)) continue;
      ArtifactDownloadBuilder& b = *it->second;
      // Hands this answer's data for the artifact to the builder. The builder survives from pass
      // to pass, so each pass must do this again before building.
      b.CollectArgs(artifact);
      logger().Debugf("Building artifact downloader.", String("artifactId", artifact.ArtifactId));
      auto d = options_.build(b);
      if (!d) {
        logger().Warnf("Unable to build artifact downloader.", String("artifactId", artifact.ArtifactId),
                       NamedErrorString("errorString", d.error()));
        continue;
      }
      logger().Infof("Downloading artifact.", String("artifactId", artifact.ArtifactId));
      if (auto st = deployment::downloader::Run(**d); !st) {
        logger().Errorf("Ferngate deployment error: unable to download the artifact.",
                        String("artifactId", artifact.ArtifactId), NamedErrorString("errorString", st.error()));
        if (st.error().Is(deployment::transfer::kArchiveRefusedErr)) {
          refused = Error::Wrap(fmt::format("the archive of artifact {} is refused", ShownValue(artifact.ArtifactId)),
                                st.error());
          // Remaining artifacts of the batch are not tried. The caller looks at refused before it
          // counts the finished ids, so the partial set returned here plays no part.
          return done;
        }
        continue;
      }
      logger().Infof("Successfully downloaded the artifact.", String("artifactId", artifact.ArtifactId));
      done.insert(artifact.ArtifactId);
    }
    return done;
  }

  // ---- secrets, then the group file; the record of what the commit moves ----

  Status downloadSecretkeepSecretsAndStage(const group::model::GroupConfig& group) {
    const auto secrets = group.GetSecrets();
    // Without secrets no vault is created and no move for one is recorded, so the commit leaves
    // the present vault as it is.
    if (secrets.empty()) return stageGroupFile();

    // Held as a shared_ptr because every secret's builder gets the same object: all secrets go
    // into one vault, which is sealed once after the last of them.
    std::shared_ptr<ISecretDownloader> sd = options_.newSecretDownloader(
        secrets::downloader::SecretDownloaderInitParams{.HashType = keyserver::kHashSHA256,
                                                                .KeyLoader = options_.keyLoader},
        load_.Layout.SecretkeepStateDir());
    if (auto st = sd->Init(); !st) return st;

    // The steps run inside a lambda so that each early return ends up at the single check below,
    // where a failed deployment gives up its vault. That includes a failure to stage the group
    // file after sealing.
    Status st = [&]() -> Status {
      BuilderTable table;
      for (const auto& r : secrets) {
        auto id = r.GetArtifactId();
        if (!id) return Fail(Error::Wrap("error getting id from secret artifact: " + ShownValue(r.Data.ZRN), id.error()));
        auto name = r.GetArtifactName();
        if (!name) return Fail(Error::Wrap("error getting name from secret artifact: " + ShownValue(r.Data.ZRN), name.error()));
        auto b = std::make_unique<deployment::downloader::SecretDownloaderBuilder>();
        b->WithArtifactName(*name).WithSecretDownloaderI(sd);
        table[*id] = std::move(b);
        logger().Debugf("Will download secret artifact.", String("artifactId", *id), String("artifactName", *name));
      }
      if (auto dl = downloadArtifacts(table); !dl) return dl;
      // The new vault replaces the old one at the commit, with the group that names its secrets.
      auto sealed = sd->Seal();
      if (!sealed) return Fail(Error::Wrap("failed to flip to the new secret db file", sealed.error()));
      const std::string vault = fgc::JoinPath({load_.Layout.SecretkeepStateDir(), std::string(secrets::downloader::kSecretsDbName)});
      // Pushed after the artifact moves and before stageGroupFile adds its own, so the vault is in
      // place when the group file that refers to its secrets goes in.
      moves_.push_back(deployment::commit::Move{*sealed, vault, deployment::commit::AsidePath(vault)});
      return stageGroupFile();
    }();
    // A staged vault stays for the commit; one given up goes.
    if (!st) sd->CleanUp();
    return st;
  }

  // The group file goes in last at the commit, beside the record of every move.
  Status stageGroupFile() {
    const std::string staged = deployment::commit::StagedPath(groupSaveFileName);
    // Copies and does not rename, so the temporary group file remains for CleanUp to remove.
    if (auto st = fileUtils->Copy(staged, groupTmpFileName); !st)
      return Fail(Error::Wrap(fmt::format("error while saving the file from {} to {}", groupTmpFileName, staged), st.error()));
    constexpr platform::FileMode kMode = 0600;
    if (auto st = fileUtils->Chmod(staged, kMode); !st)
      return Fail(Error::Wrap(
          fmt::format("error while changing the access permission of {} to {}", staged, deployment::downloader::SymbolicFileMode(kMode)),
          st.error()));
    moves_.push_back(deployment::commit::MoveIn(groupSaveFileName));
    // Has to be the last step of Process: the record names staged files, so all of them must exist
    // and both lists must be complete when it is written.
    if (auto st = deployment::commit::Stage(recordFile, deploymentId, groupId, moves_, accesses_); !st)
      return Fail(Error::Wrap("error while recording the staged deployment", st.error()));
    return Ok();
  }

  std::shared_ptr<sc::Client> deploymentServiceClient;
  std::string deploymentId;
  std::string groupId;
  std::string fileName;
  std::string saveDir;
  std::string tmpDir;
  std::string artifactsTmpDir;
  // This and the next path are empty until Setup joins them from the configured directories and
  // file name.
  std::string groupTmpFileName;
  std::string groupSaveFileName;
  std::string userLumoSaveDirectory;
  std::string userMLModelSaveDirectory;
  std::string userMLModelPublicSaveDirectory;
  std::shared_ptr<deployment::transfer::Utils> fileUtils;
  GroupLoadSettings load_;
  GroupDownloaderOptions options_;
  std::string recordFile;
  std::vector<std::string> artifactTmpDirs_;  // what CleanUp may remove
  // What the commit moves into place and whose owner it changes, in order.
  std::vector<deployment::commit::Move> moves_;
  std::vector<deployment::commit::AccessChange> accesses_;
  // Artifact id to the directory and name it is staged under once downloaded.
  std::map<std::string, std::pair<std::string, std::string>> stagedById_;
  // Staging names reused from an earlier run, by directory.
  std::map<std::string, std::set<std::string>> keepStaged_;
};

}  // namespace

// With 10 and 3 the result lies between 7 and 13. With 2 and 3 the sum could be -1, which is
// raised to 0. The jitter must not be negative, since the distribution needs its lower bound to be
// no greater than its upper one.
int RetryPauseSeconds(int baseSeconds, int jitterSeconds) {
  static std::mutex mu;
  static std::mt19937_64 rng(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  // The generator is shared by all callers and drawing a number changes its state, so concurrent
  // draws need the lock.
  std::lock_guard lock(mu);
  const int r = std::uniform_int_distribution<int>(-jitterSeconds, jitterSeconds)(rng);
  return std::max(0, baseSeconds + r);
}

// Blocks the calling thread. The lock in RetryPauseSeconds is released before the sleep starts, so
// one waiting deployment does not hold up another's draw.
void RetrySleep(int baseSeconds, int jitterSeconds) {
  std::this_thread::sleep_for(std::chrono::seconds(RetryPauseSeconds(baseSeconds, jitterSeconds)));
}

// Only builds the object and touches neither disk nor network. A null client or null file
// utilities are accepted here and reported by Setup.
std::unique_ptr<deployment::downloader::Downloader> NewGroupDownloader(std::string deploymentId, std::string groupId,
                                                           std::shared_ptr<cloudclients::deployments::Client> client,
                                                           std::shared_ptr<deployment::transfer::Utils> fileUtils,
                                                           const deployment::agent::DeploymentConfig& config,
                                                           GroupLoadSettings load, GroupDownloaderOptions options) {
  return std::make_unique<groupDownloader>(std::move(deploymentId), std::move(groupId), std::move(client),
                                           std::move(fileUtils), config, std::move(load), std::move(options));
}

}  // namespace fg::deployment::groupdownloader
