#include "worker/bootstrap.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "dir/dir_library.h"
#include "fileaccess/file_access.h"

namespace fg::worker {

namespace {

namespace fs = std::filesystem;

// Does nothing; every function without a bootstrapper of its own gets it.
class DefaultWorkerProcessBootstrapper final : public WorkerProcessBootstrapper {
 public:
  Status Bootstrap() override { return Ok(); }
};

// Gives the configured store root of the stream processor to the function's user and group.
class StreamManagerWorkerProcessBootstrapper final : public WorkerProcessBootstrapper {
 public:
  StreamManagerWorkerProcessBootstrapper(std::shared_ptr<const registry::FunctionConfig> functionConfig,
                                         std::vector<std::string> installation)
      : functionConfig_(std::move(functionConfig)), installation_(std::move(installation)) {}
  Status Bootstrap() override;

 private:
  std::shared_ptr<const registry::FunctionConfig> functionConfig_;
  // The core root and the write directory.
  std::vector<std::string> installation_;
};

using Constructor = std::function<std::unique_ptr<WorkerProcessBootstrapper>(const registry::FunctionConfig&,
                                                                            const dir::DirLibrary&)>;

const std::map<std::string, Constructor, std::less<>>& bootstrapperTable() {
  static const std::map<std::string, Constructor, std::less<>> table = {
      {std::string(kStreamManagerZrn),
       [](const registry::FunctionConfig& c, const dir::DirLibrary& dirs) -> std::unique_ptr<WorkerProcessBootstrapper> {
         return std::make_unique<StreamManagerWorkerProcessBootstrapper>(
             std::make_shared<const registry::FunctionConfig>(c),
             std::vector<std::string>{dirs.FerngateRootDir(), dirs.FerngateWriteDir()});
       }},
  };
  return table;
}

// The path with every link and "." and ".." resolved as far as it exists.
fs::path resolved(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::path(p), ec);
  if (ec) r = fs::path(p).lexically_normal();
  return r;
}

// True when a is b or a directory above b (both absolute and normalised).
bool isSameOrAncestor(const fs::path& a, const fs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  for (; ai != a.end(); ++ai, ++bi) {
    if (ai->empty()) continue;  // a trailing separator
    if (bi == b.end() || *ai != *bi) return false;
  }
  return true;
}

// The store root must not be "/", the core root, the write directory or anything above them.
Status checkStoreRoot(const std::string& dir, const std::vector<std::string>& installation) {
  const fs::path d = resolved(dir);
  std::vector<std::string> guarded = {"/"};
  guarded.insert(guarded.end(), installation.begin(), installation.end());
  for (const auto& g : guarded) {
    if (isSameOrAncestor(d, resolved(g)))
      return Failf("configured root directory must not be {} or a directory above it: {}", g, dir);
  }
  return Ok();
}

}  // namespace

Status StreamManagerWorkerProcessBootstrapper::Bootstrap() {
  const auto& vars = functionConfig_->Variables;
  const auto flag = vars.find(std::string(kStreamManagerUserProvidedRootDirVar));
  if (flag == vars.end() || flag->second != "true") return Ok();

  const auto root = vars.find(std::string(kStreamManagerStoreRootDirVar));
  if (root == vars.end() || root->second.empty())
    return Failf("environment variable {} expected to be set", kStreamManagerStoreRootDirVar);
  const std::string& dir = root->second;

  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return Failf("configured root directory does not exist: {}", dir);

  if (auto ok = checkStoreRoot(dir, installation_); !ok) return ok;

  const auto& runAs = functionConfig_->Execution.RunAs;
  // The owner change does not follow a final link, so a link planted there cannot redirect it.
  return fileaccess::ConditionalSetPermissions(dir, fileaccess::UserOnlyRWX(runAs.Uid, runAs.Gid));
}

std::unique_ptr<WorkerProcessBootstrapper> CreateWorkerProcessBootstrapper(const registry::FunctionConfig& config,
                                                                           const dir::DirLibrary& dirs) {
  const auto& table = bootstrapperTable();
  if (auto it = table.find(config.FunctionZrn); it != table.end()) return it->second(config, dirs);
  return std::make_unique<DefaultWorkerProcessBootstrapper>();
}

}  // namespace fg::worker
