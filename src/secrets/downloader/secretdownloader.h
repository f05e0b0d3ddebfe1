#pragma once
// The daemon's builder of a new secret vault for a deployment: a new database with a new data
// key is filled beside "secrets.db" and then put in its place.
//
// Calling order: Init once; PersistSecrets any number of times; Flip; Recover only after a
// failed Flip; CleanUp last whenever Init succeeded. One downloader at a time per directory.
// A caller that puts the new vault in place itself (a deployment's commit, while nothing reads
// the vault) calls Seal instead of Flip, and CleanUp only when it gives the new vault up.
//
// Files in the state directory (mode 0700, files 0600, owned by the process's user):
//   "secrets_tmp_<ns>.db"  the new database, filled by Init and PersistSecrets;
//   "secrets_bkp_<ns>.db"  a second name (hard link) of the old "secrets.db", made by Flip;
//   "secrets.db"           the vault. Flip syncs the new file and renames it over the vault,
//                          then syncs the directory: a reader, or a start after a crash,
//                          finds the old vault or the new one, whole.
// Init first removes temporary and backup files left by a downloader that was stopped.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/error.h"
#include "keyserver/hash.h"
#include "keyserver/principal.h"
#include "secrets/vault/records.h"

namespace fg::secrets::downloader {

inline constexpr std::string_view kSecretsDbName = "secrets.db";
inline constexpr std::string_view kTmpPrefix = "secrets_tmp_";
inline constexpr std::string_view kBackupPrefix = "secrets_bkp_";

struct SecretDownloaderInitParams {
  keyserver::HashId HashType = keyserver::kHashSHA256;  // recorded in the data-key entry
  // The daemon's key server, whose "SecretkeepKey" wraps the data key.
  std::shared_ptr<const keyserver::SecurityObjectResolverLoader> KeyLoader;
};

// One secret version as the deployment hands it.
struct PersistSecretRequest {
  std::string SecretZrn;
  std::string SecretName;
  std::string VersionId;
  std::vector<std::string> VersionStages;
  std::optional<std::string> SecretBinary;
  std::string SecretString;
  int64_t CreatedDate = 0;
};

class ISecretDownloader {
 public:
  virtual ~ISecretDownloader() = default;
  // Never fails; failures are logged as warnings.
  virtual void CleanUp() = 0;
  virtual Status Flip() = 0;
  virtual Status Init() = 0;
  virtual Status PersistSecrets(const std::vector<PersistSecretRequest>& requests) = 0;
  // Puts the old vault back after a failed Flip; fails when Flip made no backup.
  virtual Status Recover() = 0;
  // Closes the new database and flushes it to the disk; returns its path, for the caller to
  // rename over "secrets.db".
  virtual Result<std::string> Seal() = 0;
};

// Opens nothing: fixes the temporary path (time stamp of this moment) and the vault path in
// stateDir. The data key is wrapped by the key server the parameters give.
std::unique_ptr<ISecretDownloader> NewSecretDownloaderWithPath(SecretDownloaderInitParams params, std::string stateDir);

// The vault record of one version: binary when SecretBinary has bytes, else text when
// SecretString is not empty, else an error naming the version (never its value).
Result<secrets::vault::PutSecretRequest> ToPutSecretRequest(const PersistSecretRequest& request);

}  // namespace fg::secrets::downloader
