#pragma once
// The download phase of one deployment, run while the old group's functions keep running:
// fetch the deployment record, download the new group file, check it, fetch every function
// artifact, model, archive and secret the core does not hold yet, and stage them with the new
// group file and the new secret vault. It changes nothing the running group uses: the agent's
// commit (deployment/commit) moves what it staged into place once the functions are
// stopped. The agent runs it with downloader::Run (Setup, Download, Process, CleanUp).
//
// Setup     the temporary directory (and its "artifacts" directory) must be a directory owned
//           by the daemon and writable by nobody else; one that is not is removed and made
//           again with mode 0700, and what is then there is checked once more. A shared
//           temporary directory (sticky and writable by all, as /tmp) is refused rather than
//           removed. The save directory is made (0755).
// Download  the deployment record (3 attempts), then the group file from its pre-signed URL
//           into <tmp>/group.json (5 attempts), RetrySleep(10, 3) between attempts.
// Process   1. the new group is loaded as the daemon will load it (with the system functions),
//              so an invalid group fails here while the old functions run; then loaded again
//              with the system functions left out (the process-wide table is never touched),
//              which is the list of what to fetch.
//           2. functions, models and archives: what has no confirmation file (a function: one
//              holding its CodeSha256) is fetched in batches of 5 ids per call to the service,
//              each batch in up to 5 passes that ask for fresh URLs of what is still missing;
//              an archive refused for what it holds (transfer::kArchiveRefusedErr: an entry
//              that climbs out, contents that expand past the bound) ends the deployment at
//              once with that reason. The disk must hold their compressed sizes first. Each is unpacked into a fresh
//              staging directory beside its place; one staged whole by an earlier, interrupted
//              run of a deployment is used as it is. Staging entries of earlier deployments
//              that were never committed are removed. Those already in place get their owner
//              and mode at the commit.
//           3. secrets (only when the group has some): a new vault is filled and sealed; the
//              commit renames it over the old one.
//           4. the group file is staged (copied to <save>/.deploy_new_group.json, mode 0600),
//              and the deployment record lists every move of the commit, the group file last.
// CleanUp   removes what this deployment put in the temporary directory (its group file and
//           the temporary directories of its artifacts), nothing else; what it staged stays
//           for the commit. It runs only after a
//           successful Process, so a failed deployment leaves a partly fetched model to resume.
//
// Errors carry context at every level ("unable to load the group file downloaded: ...").
// Pre-signed URLs appear in messages only without their query; secret values never appear.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commons/error.h"
#include "deployment/agent/config.h"
#include "cloudclients/deployments/client.h"
#include "deployment/downloader/downloader.h"
#include "deployment/transfer/transfer.h"
#include "dir/dir_library.h"
#include "keyserver/principal.h"
#include "secrets/downloader/secretdownloader.h"

namespace fg::deployment::groupdownloader {

inline constexpr int kGetDeploymentAttempts = 3;
inline constexpr int kDownloadGroupAttempts = 5;
inline constexpr std::size_t kArtifactsPerBatch = 5;
inline constexpr int kPassesPerBatch = 5;
inline constexpr int kRetryBaseSeconds = 10;
inline constexpr int kRetryJitterSeconds = 3;

// Sleeps RetryPauseSeconds(base, jitter) seconds.
void RetrySleep(int baseSeconds, int jitterSeconds);
// base + r, r drawn uniformly from -jitter..jitter by a generator seeded once with the time;
// never below 0.
int RetryPauseSeconds(int baseSeconds, int jitterSeconds);

// How the daemon loads a group file; the new group is loaded the same way.
struct GroupLoadSettings {
  dir::DirLibrary Layout;  // the write directory must be set
  bool AllowFunctionsToRunAsRoot = false;
  int32_t HttpTimeout = 0;
  // The configured core's thing ZRN: a group whose shadow-sync list names its own things is refused.
  std::string CoreThingZrn;
};

struct GroupDownloaderOptions {
  // The pause between attempts and passes.
  std::function<void(int baseSeconds, int jitterSeconds)> retrySleep = RetrySleep;
  // The new secret vault of a deployment.
  std::function<std::unique_ptr<secrets::downloader::ISecretDownloader>(
      secrets::downloader::SecretDownloaderInitParams, std::string stateDir)>
      newSecretDownloader = secrets::downloader::NewSecretDownloaderWithPath;
  // Builds an artifact's downloader (ArtifactDownloadBuilder::Build unless replaced).
  std::function<Result<std::unique_ptr<deployment::downloader::Downloader>>(deployment::downloader::ArtifactDownloadBuilder&)> build;
  // Part size of a model's ranged download.
  uint64_t modelPartSize = deployment::downloader::kMLModelPartSize;
  // The daemon's key server, which wraps the new vault's data key (a group with secrets needs it).
  std::shared_ptr<const keyserver::SecurityObjectResolverLoader> keyLoader;
};

// The group downloader of one deployment.
std::unique_ptr<deployment::downloader::Downloader> NewGroupDownloader(
    std::string deploymentId, std::string groupId,
    std::shared_ptr<cloudclients::deployments::Client> deploymentServiceClient,
    std::shared_ptr<deployment::transfer::Utils> fileUtils, const deployment::agent::DeploymentConfig& config,
    GroupLoadSettings load, GroupDownloaderOptions options = {});

}  // namespace fg::deployment::groupdownloader
