#pragma once
// Where a deployment puts its files: filled once at start-up and shared read-only by the
// deployment agent and every group downloader it builds.
#include <string>

namespace fg::deployment::agent {

struct DeploymentConfig {
  std::string TmpDirectory;                    // "tmpDirectory" of "system", or "/tmp/ferngate"
  std::string ArtifactTmpDirectory;            // "artifacts" under TmpDirectory
  std::string SaveDirectory;                   // the group directory, where group.json is saved
  std::string FileName;                        // "group.json"
  std::string UserLumoSaveDirectory;           // unpacked user functions, one directory each
  std::string UserMLModelSaveDirectory;        // models and archives without an owner group
  std::string UserMLModelPublicSaveDirectory;  // models and archives with an owner group
  std::string DeploymentRecordFile;            // how far the last deployment got (deployment/commit)
};

}  // namespace fg::deployment::agent
