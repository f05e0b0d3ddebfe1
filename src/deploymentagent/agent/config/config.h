#pragma once
// Where a deployment puts its files, filled once at the daemon's start.
#include <string>

namespace fg::deploymentagent::agent::config {

struct DeploymentConfig {
  std::string TmpDirectory;                    // tmpDirectory of the configuration, or "/tmp/ferngate"
  std::string ArtifactTmpDirectory;            // "artifacts" under TmpDirectory
  std::string SaveDirectory;                   // the deployed group's directory
  std::string FileName;                        // "group.json"
  std::string UserLumoSaveDirectory;           // unpacked user function artifacts, one directory each
  std::string UserMLModelSaveDirectory;        // models and archives without an owner group
  std::string UserMLModelPublicSaveDirectory;  // models and archives with an owner group
};

}  // namespace fg::deploymentagent::agent::config
