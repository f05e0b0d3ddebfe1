/*
 * Builds a new secrets vault in a temporary file and then swaps it in, so the current vault is
 * untouched while secrets are written. Init prepares the directory, the file and the data key, and
 * must succeed before PersistSecrets is called. Flip then renames the file over the vault, keeping
 * a backup that Recover can put back, while Seal closes the file and returns its path instead.
 * CleanUp deletes the temporary and backup files. The methods share the paths and accessors
 * without a lock, so calls must not overlap.
 */
#include "secrets/downloader/secretdownloader.h"

#include <chrono>
#include <utility>

#include "logging/logging.h"
#include "secrets/vault/accessor.h"
#include "secrets/vault/errors.h"
#include "secrets/vault/envelope.h"
#include "secrets/vault/vault_file.h"

namespace fg::secrets::downloader {
namespace {

namespace accessor = secrets::vault;
namespace fs = secrets::vault;
namespace ks = secrets::vault;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string nowNanos() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

logging::Logger& downloaderLogger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("runtime"));
}

class SecretDownloader final : public ISecretDownloader {
 public:
  SecretDownloader(SecretDownloaderInitParams params, std::string stateDir)
      : params_(params),
        dir_(std::move(stateDir)),
        tmpPath_(dir_ + "/" + std::string(kTmpPrefix) + nowNanos() + ".db"),
        finalPath_(dir_ + "/" + std::string(kSecretsDbName)),
        owner_(fs::ProcessOwnership()),
        log_(downloaderLogger()) {}

  Status Init() override {
    log_.Info("Initializing SecretDownloader...");
    if (auto st = setupDir(); !st) return st;
    // The sweep goes by name prefix, so it has to run before Create: the new temporary file
    // carries the same prefix and would be deleted with the leftovers.
    sweepStale();
    if (auto st = fs::Create(tmpPath_, kFileMode, owner_); !st) return st;
    if (auto st = setupEdk(); !st) return st;
    secrets_ = accessor::NewEncryptedSecretsAccessor(tmpPath_, edk_, log_);
    if (auto st = secrets_->Init(); !st) return st;
    log_.Info("Successfully initialized SecretDownloader");
    return Ok();
  }

  Status PersistSecrets(const std::vector<PersistSecretRequest>& requests) override {
    log_.Infof("Persisting secrets.", logging::Int("secretCount", static_cast<int64_t>(requests.size())));
    if (!secrets_) return Fail("the secret downloader is not initialised");
    // The first failure ends the loop, and requests stored before it stay in the temporary file.
    for (const auto& r : requests) {
      log_.Debugf("Persisting one secret...");
      auto put = ToPutSecretRequest(r);
      if (!put) return Fail(put.error());
      Status st = secrets_->PutSecret(*put);
      // Wiped before the status is checked, so this copy is cleared on failure as well. The
      // caller's requests keep their own values.
      secrets::vault::Cleanse(put->SecretValue);
      if (!st) return st;
      log_.Debugf("Successfully persisted one secret");
    }
    log_.Infof("Persisted secrets.", logging::Int("secretCount", static_cast<int64_t>(requests.size())));
    return Ok();
  }

  Status Flip() override {
    log_.Info("Flipping to new secret DB file...");
    if (secrets_) {
      if (auto st = secrets_->Close(); !st) return st;
    }
    // The new file must be on disk before its name replaces the vault's.
    if (auto st = fs::Sync(tmpPath_); !st) return st;
    auto exists = fs::Exist(finalPath_);
    if (!exists) return Fail(exists.error());
    // Without a vault there is nothing to back up: backupPath_ stays empty and Recover fails.
    // Otherwise the link gives the current vault a second name, so its content survives the rename
    // below. backupPath_ is set only once the link exists, so Recover and CleanUp do not act on a
    // backup that was not made.
    if (*exists) {
      std::string backup = dir_ + "/" + std::string(kBackupPrefix) + nowNanos() + ".db";
      if (auto st = fs::Link(finalPath_, backup); !st) return st;
      backupPath_ = std::move(backup);
    }
    if (auto st = fs::ReplaceAtomically(tmpPath_, finalPath_); !st) return st;
    log_.Info("Successfully overwriting secret DB file");
    return Ok();
  }

  Result<std::string> Seal() override {
    if (secrets_) {
      if (auto st = secrets_->Close(); !st) return Fail(st.error());
      // With the accessor gone, a later PersistSecrets fails as not initialised and a second Seal
      // skips the close.
      secrets_.reset();
    }
    if (auto st = fs::Sync(tmpPath_); !st) return Fail(st.error());
    // CleanUp deletes this path, so the caller must be finished with the file before calling it.
    return tmpPath_;
  }

  Status Recover() override {
    log_.Info("Flip failed. Recovering...");
    if (backupPath_.empty()) return Fail("no backup of the secret DB file was made: nothing to recover");
    if (auto st = fs::ReplaceAtomically(backupPath_, finalPath_); !st) return st;
    log_.Info("Successfully recovered from a failed Flip");
    return Ok();
  }

  void CleanUp() override {
    log_.Info("Cleaning up backup and temporary DB files");
    if (auto st = fs::Delete(tmpPath_); !st)
      log_.Warnf("Failed to clean up temporary DB file", logging::String("errorString", st.error().Message()));
    if (!backupPath_.empty()) {
      if (auto st = fs::Delete(backupPath_); !st)
        log_.Warnf("Failed to clean up backup DB file", logging::String("errorString", st.error().Message()));
    }
  }

 private:
  Status setupDir() {
    auto exists = fs::Exist(dir_);
    if (!exists) return Fail(exists.error());
    if (!*exists) return fs::MkdirAll(dir_, kDirMode);
    // A directory that already exists may have another mode, so it is brought to the owner-only
    // one.
    return fs::Restrict(dir_, kDirMode);
  }

  // Files of a downloader that was stopped: the vault itself is whole (it only ever changes by
  // a rename), so these are leftovers and nothing reads them.
  void sweepStale() {
    auto stale = fs::ListWithPrefix(dir_, {kTmpPrefix, kBackupPrefix});
    if (!stale) {
      log_.Warnf("Failed to look for stale secret DB files", logging::String("errorString", stale.error().Message()));
      return;
    }
    for (const auto& name : *stale) {
      if (auto st = fs::Delete(dir_ + "/" + name); !st)
        log_.Warnf("Failed to remove a stale secret DB file", logging::String("errorString", st.error().Message()));
    }
  }

  Status setupEdk() {
    edk_ = accessor::NewLocalEdkAccessorWithPath(tmpPath_, params_.KeyLoader);
    if (auto st = edk_->Init(); !st) return st;
    auto key = edk_->GenerateDataKey();
    if (!key) return Fail(key.error());
    accessor::DataKeyEntry entry{std::move(*key), params_.HashType, ks::kMechanismRSAESOAEP};
    Status st = edk_->EncryptAndWrite(entry, std::string(accessor::kSecretsEDK));
    // The key was moved into the entry, so it is wiped there, ahead of the status check to cover a
    // failed write too.
    secrets::vault::Cleanse(entry.Data);
    if (!st) return st;
    return edk_->Close();
  }

  SecretDownloaderInitParams params_;
  // Declared before the two paths because members are initialised in this order, and the paths are
  // built from dir_ after stateDir has been moved from.
  std::string dir_;
  std::string tmpPath_;
  std::string finalPath_;
  std::string backupPath_;
  fs::FileOwnership owner_;
  logging::Logger& log_;
  std::shared_ptr<accessor::IEncryptedDataKeyAccessor> edk_;
  std::unique_ptr<accessor::ISecretsAccessor> secrets_;
};

}  // namespace

std::unique_ptr<ISecretDownloader> NewSecretDownloaderWithPath(SecretDownloaderInitParams params, std::string stateDir) {
  return std::make_unique<SecretDownloader>(params, std::move(stateDir));
}

Result<secrets::vault::PutSecretRequest> ToPutSecretRequest(const PersistSecretRequest& r) {
  secrets::vault::PutSecretRequest out;
  // Binary wins when both values are set, and an empty binary counts as absent: an empty
  // SecretBinary with SecretString "abc" is stored as a string. With neither, the request is
  // refused, and the error tells whether each value was present, not its content.
  if (r.SecretBinary && !r.SecretBinary->empty()) {
    out.SecretValue = *r.SecretBinary;
    out.ValueType = secrets::vault::kSecretValueBinary;
  } else if (!r.SecretString.empty()) {
    out.SecretValue = r.SecretString;
    out.ValueType = secrets::vault::kSecretValueString;
  } else {
    return Fail(fmt::format(
        "corrupted secret value and type with:Zrn {}, Name {}, VersionId {}, IsSecretBinary {}, IsSecretString {}",
        r.SecretZrn, r.SecretName, r.VersionId, r.SecretBinary.has_value(), !r.SecretString.empty()));
  }
  out.Name = r.SecretName;
  out.VersionId = r.VersionId;
  out.Zrn = r.SecretZrn;
  out.VersionStages = r.VersionStages;
  out.CreatedDate = r.CreatedDate;
  return out;
}

}  // namespace fg::secrets::downloader
